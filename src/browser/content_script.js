// Lets scripts that the host runs in a tab read and drive the page through one
// function, window.__xq_exec(command, params), which always answers a JSON
// text. Installed once per document before the page's own scripts; the page
// can neither replace it nor change how its answers are serialised.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__xq_exec')) return;
  var stringify = JSON.stringify;

  var TRACKING_PARAMS = [
    'ref', 'ref_', 'pf_rd_p', 'pf_rd_r', 'pd_rd_w', 'pd_rd_wg', 'pd_rd_r', 'psc', 'sprefix', 'crid', 'dib',
    'keywords', 'qid', 'sr', 'th', 'tag', 'utm_source', 'utm_medium', 'utm_campaign', 'utm_term', 'utm_content',
    'gclid', 'fbclid', 'msclkid', 'dclid',
  ];
  var BLOCK_TAGS = ['P', 'DIV', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'LI', 'TR', 'ARTICLE', 'SECTION'];
  var INTERACTIVE = 'button, [role="button"], a[href], input, select, textarea, [tabindex]:not([tabindex="-1"])';
  var ALWAYS_REMOVED = 'script, style, noscript, template, [hidden], [aria-hidden="true"]';
  var CHROME = 'nav, header, footer, .nav, .header, .footer, .sidebar, .advertisement, .ad';
  var MAIN_CONTENT = 'main, article, [role="main"]';
  var TEXT_LIMIT = 100;

  function cleanUrl(text) {
    try {
      var url = new URL(text);
      for (var i = 0; i < TRACKING_PARAMS.length; i++) url.searchParams.delete(TRACKING_PARAMS[i]);
      return url.toString();
    } catch (e) {
      return text;
    }
  }

  function escape(text) {
    return CSS.escape(text);
  }

  function uniqueMatch(selector) {
    try {
      return document.querySelectorAll(selector).length === 1;
    } catch (e) {
      return false;
    }
  }

  function generateSelector(element) {
    if (element.id) return '#' + escape(element.id);
    var classes = element.classList ? Array.prototype.slice.call(element.classList) : [];
    if (classes.length > 0) {
      var byClass = '.' + classes.map(escape).join('.');
      if (uniqueMatch(byClass)) return byClass;
    }
    var attributes = element.attributes || [];
    for (var a = 0; a < attributes.length; a++) {
      var attribute = attributes[a];
      if (attribute.name.indexOf('data-') === 0 && attribute.value) {
        var byData = '[' + attribute.name + '="' + escape(attribute.value) + '"]';
        if (uniqueMatch(byData)) return byData;
      }
    }
    var path = [];
    var current = element;
    while (current && current !== document.body) {
      if (current.id) {
        path.unshift('#' + escape(current.id));
        break;
      }
      var step = current.tagName.toLowerCase();
      var parent = current.parentElement;
      if (parent) {
        var same = Array.prototype.filter.call(parent.children, function (child) {
          return child.tagName === current.tagName;
        });
        if (same.length > 1) step += ':nth-of-type(' + (same.indexOf(current) + 1) + ')';
      }
      path.unshift(step);
      current = parent;
    }
    return path.join(' > ');
  }

  function isElementVisible(element) {
    var style = window.getComputedStyle(element);
    if (style.display === 'none' || style.visibility === 'hidden' || style.opacity === '0') return false;
    var rect = element.getBoundingClientRect();
    return rect.width > 0 && rect.height > 0;
  }

  function isPassword(element) {
    return element.tagName === 'INPUT' && String(element.type).toLowerCase() === 'password';
  }

  function usableHref(href) {
    return href !== null && href !== undefined && href.indexOf('#') !== 0 && href.indexOf('javascript:') !== 0;
  }

  function extractTextContent(root) {
    var lines = [];
    function visit(node) {
      if (node.nodeType === 3) {
        var t = node.textContent.trim();
        if (t) lines.push(t);
        return;
      }
      if (node.nodeType !== 1) return;
      var tag = node.tagName;
      var text = (node.textContent || '').trim();
      var heading = /^H([1-6])$/.exec(tag);
      if (heading && text) {
        lines.push('\n' + '#'.repeat(Number(heading[1])) + ' ' + text + '\n');
        return;
      }
      if (tag === 'A' && text && usableHref(node.getAttribute('href'))) {
        lines.push('[' + text + '](' + node.getAttribute('href') + ')');
        return;
      }
      if (tag === 'LI' && text) {
        lines.push('- ' + text);
        return;
      }
      for (var c = node.firstChild; c; c = c.nextSibling) visit(c);
      if (BLOCK_TAGS.indexOf(tag) >= 0) lines.push('');
    }
    visit(root);
    return lines.join('\n').replace(/\n{3,}/g, '\n\n').trim();
  }

  // The document's markup without what password fields hold.
  function documentHtml() {
    var copy = document.documentElement.cloneNode(true);
    copy.querySelectorAll('input').forEach(function (input) {
      if (String(input.getAttribute('type')).toLowerCase() === 'password') input.removeAttribute('value');
    });
    return copy.outerHTML;
  }

  function getPageContent() {
    var copy = document.body.cloneNode(true);
    copy.querySelectorAll(ALWAYS_REMOVED).forEach(function (e) { e.remove(); });
    copy.querySelectorAll(CHROME).forEach(function (e) {
      if (!e.querySelector(MAIN_CONTENT)) e.remove();
    });
    copy.querySelectorAll('a[href]').forEach(function (a) {
      try {
        a.setAttribute('href', cleanUrl(new URL(a.getAttribute('href'), location.href).toString()));
      } catch (e) {
        // An href that does not resolve stays as written.
      }
    });
    var text = extractTextContent(copy);
    var description = document.querySelector('meta[name="description"]');
    var canonical = document.querySelector('link[rel="canonical"]');
    var openGraph = {};
    document.querySelectorAll('meta[property^="og:"]').forEach(function (meta) {
      openGraph[meta.getAttribute('property').replace('og:', '')] = meta.getAttribute('content') || '';
    });
    return {
      url: cleanUrl(location.href),
      title: document.title,
      html: documentHtml(),
      text: text,
      markdown: text,
      description: description ? description.getAttribute('content') || '' : '',
      canonicalUrl: canonical ? canonical.getAttribute('href') || '' : '',
      openGraph: openGraph,
    };
  }

  function getDOMSnapshot() {
    var elements = [];
    var links = [];
    document.querySelectorAll(INTERACTIVE).forEach(function (element) {
      if (!isElementVisible(element)) return;
      var rect = element.getBoundingClientRect();
      var selector = generateSelector(element);
      var text = (element.textContent || element.getAttribute('aria-label') || '').trim().substring(0, TEXT_LIMIT);
      var ariaLabel = element.getAttribute('aria-label');
      elements.push({
        tagName: element.tagName.toLowerCase(),
        selector: selector,
        text: text,
        role: element.getAttribute('role') || element.tagName.toLowerCase(),
        ariaLabel: ariaLabel ? ariaLabel : undefined,
        visible: true,
        enabled: element.disabled !== true,
        boundingRect: {
          x: Math.round(rect.x), y: Math.round(rect.y), width: Math.round(rect.width), height: Math.round(rect.height),
        },
      });
      if (element.tagName === 'A' && usableHref(element.getAttribute('href'))) {
        links.push({
          text: text,
          href: new URL(element.getAttribute('href'), location.href).toString(),
          selector: selector,
          isNavigation: !!element.closest('nav, [role="navigation"]'),
        });
      }
    });
    var forms = [];
    Array.prototype.forEach.call(document.forms, function (form, index) {
      var fields = [];
      form.querySelectorAll('input, select, textarea').forEach(function (field) {
        var label = field.id ? form.querySelector('label[for="' + escape(field.id) + '"]') : null;
        // A password field is reported, its value never.
        var value = isPassword(field) ? '' : field.value;
        fields.push({
          name: field.name || field.id || 'field_' + fields.length,
          type: field.type || 'text',
          label: label ? label.textContent.trim() : undefined,
          selector: generateSelector(field),
          required: field.required,
          value: value ? value : undefined,
          placeholder: field.placeholder ? field.placeholder : undefined,
        });
      });
      var submit = form.querySelector('button[type="submit"], input[type="submit"]');
      forms.push({
        id: form.id || 'form_' + index,
        action: form.action,
        method: form.method || 'GET',
        fields: fields,
        submitSelector: submit ? generateSelector(submit) : undefined,
      });
    });
    return {
      url: location.href,
      title: document.title,
      interactiveElements: elements.slice(0, 100),
      forms: forms.slice(0, 10),
      navigationLinks: links.slice(0, 50),
      structureSummary: {
        hasSearch: !!document.querySelector('input[type="search"], [role="search"], .search'),
        hasForms: document.forms.length > 0,
        hasNavigation: !!document.querySelector('nav, [role="navigation"]'),
        hasMainContent: !!document.querySelector('main, [role="main"], article'),
        hasModals: !!document.querySelector('[role="dialog"], .modal, [aria-modal="true"]'),
      },
    };
  }

  function getSelection() {
    var selection = window.getSelection();
    return selection ? selection.toString() : '';
  }

  function action(fallback, body) {
    try {
      var error = body();
      return error ? { success: false, error: error } : { success: true };
    } catch (e) {
      return { success: false, error: (e && e.message) || fallback };
    }
  }

  function click(params) {
    return action('Click failed', function () {
      var element = document.querySelector(params.selector);
      if (!element) return 'Element not found: ' + params.selector;
      if (!isElementVisible(element)) return 'Element is not visible';
      element.click();
    });
  }

  function clickCoordinates(params) {
    return action('Click failed', function () {
      var element = document.elementFromPoint(params.x, params.y);
      if (!element) return 'No element at coordinates (' + params.x + ', ' + params.y + ')';
      element.dispatchEvent(new MouseEvent('click', {
        bubbles: true, cancelable: true, clientX: params.x, clientY: params.y,
      }));
    });
  }

  function fill(params) {
    return action('Fill failed', function () {
      var element = document.querySelector(params.selector);
      if (!element) return 'Element not found: ' + params.selector;
      element.focus();
      element.value = params.value;
      element.dispatchEvent(new Event('input', { bubbles: true }));
      element.dispatchEvent(new Event('change', { bubbles: true }));
    });
  }

  function typeText(params) {
    return action('Type failed', function () {
      var element = document.activeElement;
      if (!element || !('value' in element)) return 'No active input element';
      var text = String(params.text);
      for (var i = 0; i < text.length; i++) {
        var ch = text.charAt(i);
        element.dispatchEvent(new KeyboardEvent('keydown', { key: ch, bubbles: true }));
        element.dispatchEvent(new KeyboardEvent('keypress', { key: ch, bubbles: true }));
        element.value += ch;
        element.dispatchEvent(new InputEvent('input', { data: ch, bubbles: true }));
        element.dispatchEvent(new KeyboardEvent('keyup', { key: ch, bubbles: true }));
      }
    });
  }

  function pressKey(params) {
    return action('Key press failed', function () {
      var modifiers = params.modifiers || {};
      var init = {
        key: params.key, code: params.key, bubbles: true, cancelable: true,
        ctrlKey: !!modifiers.ctrl, altKey: !!modifiers.alt, shiftKey: !!modifiers.shift, metaKey: !!modifiers.meta,
      };
      var target = document.activeElement || document.body;
      target.dispatchEvent(new KeyboardEvent('keydown', init));
      target.dispatchEvent(new KeyboardEvent('keyup', init));
    });
  }

  function hover(params) {
    return action('Hover failed', function () {
      var element = document.querySelector(params.selector);
      if (!element) return 'Element not found: ' + params.selector;
      element.dispatchEvent(new MouseEvent('mouseenter', { bubbles: true }));
      element.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
    });
  }

  function scroll(params) {
    return action('Scroll failed', function () {
      var direction = params.direction || 'down';
      var amount = params.amount || 500;
      var target = window;
      if (params.selector) {
        target = document.querySelector(params.selector);
        if (!target) return 'Scroll target not found: ' + params.selector;
      }
      var by = { up: [0, -amount], down: [0, amount], left: [-amount, 0], right: [amount, 0] }[direction] || [0, 0];
      target.scrollBy({ left: by[0], top: by[1], behavior: 'smooth' });
    });
  }

  function focus(params) {
    return action('Focus failed', function () {
      var element = document.querySelector(params.selector);
      if (!element) return 'Element not found: ' + params.selector;
      element.focus();
    });
  }

  function selectOptions(params) {
    return action('Select failed', function () {
      var element = document.querySelector(params.selector);
      if (!element || element.tagName !== 'SELECT') return 'Select element not found: ' + params.selector;
      var values = params.values || [];
      if (element.multiple) {
        Array.prototype.forEach.call(element.options, function (option) {
          option.selected = values.indexOf(option.value) >= 0;
        });
      } else {
        element.value = values.length > 0 ? values[0] : '';
      }
      element.dispatchEvent(new Event('change', { bubbles: true }));
    });
  }

  function queryElements(params) {
    try {
      var found = Array.prototype.map.call(document.querySelectorAll(params.selector), function (element) {
        var rect = element.getBoundingClientRect();
        var style = window.getComputedStyle(element);
        var attributes = {};
        var any = false;
        ['id', 'class', 'aria-label', 'role'].forEach(function (name) {
          if (element.hasAttribute(name)) {
            attributes[name] = element.getAttribute(name);
            any = true;
          }
        });
        return {
          selector: generateSelector(element),
          tagName: element.tagName.toLowerCase(),
          text: (element.textContent || '').substring(0, TEXT_LIMIT),
          visible: style.display !== 'none' && style.visibility !== 'hidden' && rect.width > 0 && rect.height > 0,
          enabled: !element.hasAttribute('disabled') && element.getAttribute('aria-disabled') !== 'true',
          boundingRect: { x: rect.x, y: rect.y, width: rect.width, height: rect.height },
          attributes: any ? attributes : undefined,
        };
      });
      return { found: found.length > 0, elements: found, count: found.length };
    } catch (e) {
      return { found: false, elements: [], count: 0, error: (e && e.message) || 'Query failed' };
    }
  }

  var COMMANDS = {
    getPageContent: function () { return getPageContent(); },
    getDOMSnapshot: function () { return getDOMSnapshot(); },
    getSelection: function () { return getSelection(); },
    click: click,
    clickCoordinates: clickCoordinates,
    fill: fill,
    type: typeText,
    pressKey: pressKey,
    hover: hover,
    scroll: scroll,
    focus: focus,
    select: selectOptions,
    queryElements: queryElements,
  };

  function dispatch(command, params) {
    var result;
    try {
      var handler = Object.prototype.hasOwnProperty.call(COMMANDS, command) ? COMMANDS[command] : null;
      result = handler ? handler(params || {}) : { error: 'Unknown command: ' + command };
    } catch (e) {
      result = { error: (e && e.message) || 'Command execution failed' };
    }
    return stringify(result);
  }

  Object.defineProperty(window, '__xq_exec', { value: dispatch });

  // Node's test runner loads this file with a `module` of its own; pages have none.
  if (typeof module === 'object' && module !== null && module.exports) {
    module.exports = { cleanUrl: cleanUrl, generateSelector: generateSelector, dispatch: dispatch };
  }
})();
