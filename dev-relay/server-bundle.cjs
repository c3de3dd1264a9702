'use strict';
// Velmor development relay.
//
// A small stand-in for the real relay server, enough to run the desktop host
// against: it speaks the host's newline-delimited JSON protocol on stdin and
// stdout, and serves the side-panel page and the few HTTP endpoints the host
// and its pages call, on 127.0.0.1 only. Node's built-in modules only.
//
// The building blocks are exported so that the test fake (tests/fixtures/fake-relay.cjs)
// can reuse them; `main()` runs the relay as the host starts it.

const crypto = require('crypto');
const http = require('http');
const readline = require('readline');

const DEFAULT_PORT = 3847;
const DEFAULT_HTTPS_PORT = 3848;
const LISTEN_HOST = '127.0.0.1';
const MAX_BODY_BYTES = 64 * 1024;
const LOG_CAPACITY = 2000;
const DEFAULT_LOG_LIMIT = 500;
const MAX_LOG_TEXT = 4096;
const AUTH_HEADER = 'x-relay-auth';
const AUTH_TOKEN_PREFIX = 'relayv2_';

// ---------------------------------------------------------------------------
// Configuration

function parsePort(text, fallback, name, warn) {
  if (text === undefined || text === '') return fallback;
  if (/^[0-9]{1,5}$/.test(text)) {
    const n = Number(text);
    if (n <= 65535) return n;
  }
  if (warn) warn(`${name}=${JSON.stringify(text)} is not a port number; using ${fallback}`);
  return fallback;
}

// What the host hands the relay through its environment.
function readRelayConfig(env = process.env, warn = undefined) {
  return {
    port: parsePort(env.PORT, DEFAULT_PORT, 'PORT', warn),
    httpsPort: parsePort(env.HTTPS_PORT, DEFAULT_HTTPS_PORT, 'HTTPS_PORT', warn),
    dataDir: env.velmor_DATA_DIR !== undefined ? env.velmor_DATA_DIR : null,
    agentBundle: env.velmor_AGENT_BUNDLE !== undefined ? env.velmor_AGENT_BUNDLE : null,
  };
}

function newSessionSecret() {
  return crypto.randomBytes(32).toString('hex');
}

// ---------------------------------------------------------------------------
// Authentication of local API callers

// The header value the host derives from the session secret:
// "relayv2_" + base64(client) + ":" + base64(context) + "_" + the first
// 32 hex digits of HMAC-SHA-256(secret, client + ":" + context).
function relayAuthToken(secret, client, context) {
  const mac = crypto.createHmac('sha256', Buffer.from(secret, 'utf8'))
    .update(`${client}:${context}`, 'utf8')
    .digest('hex')
    .slice(0, 32);
  const b64 = (s) => Buffer.from(s, 'utf8').toString('base64');
  return `${AUTH_TOKEN_PREFIX}${b64(client)}:${b64(context)}_${mac}`;
}

// Compares digests so that neither the contents nor the lengths leak through timing.
function constantTimeEqual(a, b) {
  const da = crypto.createHash('sha256').update(a).digest();
  const db = crypto.createHash('sha256').update(b).digest();
  return crypto.timingSafeEqual(da, db);
}

function decodeBase64Strict(text) {
  if (!/^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/.test(text)) return null;
  return Buffer.from(text, 'base64').toString('utf8');
}

// Accepts the secret itself, or a token derived from it by `relayAuthToken`.
// Node hands header values over as Latin-1 text, so the header's bytes are
// compared with the UTF-8 bytes of what is expected.
function isAuthorized(headerValue, secret) {
  if (typeof headerValue !== 'string' || typeof secret !== 'string' || secret === '') return false;
  let expected = secret;
  if (headerValue.startsWith(AUTH_TOKEN_PREFIX)) {
    const m = /^relayv2_([A-Za-z0-9+/=]*):([A-Za-z0-9+/=]*)_[0-9a-f]{32}$/.exec(headerValue);
    const client = m && decodeBase64Strict(m[1]);
    const context = m && decodeBase64Strict(m[2]);
    if (client !== null && context !== null && client !== '') {
      expected = relayAuthToken(secret, client, context);
    }
  }
  return constantTimeEqual(Buffer.from(headerValue, 'latin1'), Buffer.from(expected, 'utf8'));
}

// ---------------------------------------------------------------------------
// Wire messages (relay to host)

function readyEvent({ port, httpsPort, secret, dataDir }) {
  return { type: 'READY', port, httpsPort, relaySessionSecret: secret, dataDir };
}

function statusEvent(overrides = {}) {
  return {
    type: 'STATUS',
    isRunning: true,
    extensionConnected: false,
    clientCount: 0,
    httpsEnabled: false,
    httpsPort: null,
    certFingerprint: null,
    ...overrides,
  };
}

function syncStatusEvent(config) {
  return {
    type: 'SYNC_STATUS',
    extensionBuild: null,
    lastSyncTimestamp: 0,
    threadsCount: 0,
    skillsCount: 0,
    attachmentsCount: 0,
    hasSettings: false,
    hasUIAssets: false,
    hasAgentBundle: config.agentBundle !== null,
    uiAssetsVersion: null,
    agentBundleVersion: null,
  };
}

// ---------------------------------------------------------------------------
// Output

// The host closed our stdout: nobody is listening any more.
process.stdout.on('error', () => process.exit(0));
process.stderr.on('error', () => {});

function writeEvent(event) {
  process.stdout.write(`${JSON.stringify(event)}\n`);
}

function writeRaw(stream, bytes) {
  stream.write(bytes);
}

// Exits once everything written so far has reached the pipes.
function flushAndExit(code) {
  let pending = 2;
  const done = () => { if (--pending === 0) process.exit(code); };
  process.stdout.write('', done);
  process.stderr.write('', done);
}

// ---------------------------------------------------------------------------
// The relay's own log: stderr for the host, a ring buffer for /api/debug-logs.

function clip(text) {
  const s = String(text);
  return s.length > MAX_LOG_TEXT ? `${s.slice(0, MAX_LOG_TEXT)}…` : s;
}

function createRelayLog({ capacity = LOG_CAPACITY, stderr = process.stderr } = {}) {
  const entries = [];
  return {
    add(level, source, text) {
      const args = clip(text);
      entries.push({ timestamp: Date.now(), level, source, args });
      if (entries.length > capacity) entries.shift();
      if (stderr) stderr.write(`[${source}] ${level}: ${args.replace(/[\r\n]+/g, ' ')}\n`);
    },
    info(text) { this.add('info', 'relay', text); },
    warn(text) { this.add('warn', 'relay', text); },
    // The reply of /api/debug-logs: the newest `limit` entries, oldest first.
    snapshot(limit) {
      const sources = [...new Set(entries.map((e) => e.source))];
      const logs = limit > 0 ? entries.slice(-limit) : [];
      return { totalCount: entries.length, sources, logs };
    },
  };
}

// ---------------------------------------------------------------------------
// HTTP

function sidepanelHtml(port) {
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velmor relay</title>
<style>
  :root {
    color-scheme: light dark;
    --bg: #f5f6f8; --card: #ffffff; --fg: #1c2230; --muted: #687386; --line: #e3e6eb;
    --ok: #1e8a4c; --warn: #a86a12; --bad: #c2362b;
  }
  @media (prefers-color-scheme: dark) {
    :root {
      --bg: #15171c; --card: #1e2128; --fg: #e6e8ed; --muted: #98a1b0; --line: #2d323b;
      --ok: #4cc38a; --warn: #e3ac4f; --bad: #f0736b;
    }
  }
  * { box-sizing: border-box; }
  body { margin: 0; background: var(--bg); color: var(--fg);
         font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Cantarell, "Noto Sans", sans-serif; }
  main { max-width: 460px; margin: 0 auto; padding: 28px 18px; }
  h1 { margin: 0; font-size: 20px; font-weight: 650; letter-spacing: -0.01em; }
  .sub { margin: 4px 0 0; color: var(--muted); }
  dl { margin: 20px 0 0; padding: 4px 16px; background: var(--card);
       border: 1px solid var(--line); border-radius: 10px; }
  .row { display: flex; justify-content: space-between; align-items: baseline; gap: 16px;
         padding: 11px 0; border-top: 1px solid var(--line); }
  .row:first-child { border-top: 0; }
  dt { color: var(--muted); }
  dd { margin: 0; font-weight: 600; text-align: right; font-variant-numeric: tabular-nums; }
  [data-tone]::before { content: ""; display: inline-block; width: 8px; height: 8px; margin-right: 7px;
                        border-radius: 50%; background: currentColor; vertical-align: 1px; }
  [data-tone="ok"] { color: var(--ok); }
  [data-tone="warn"] { color: var(--warn); }
  [data-tone="bad"] { color: var(--bad); }
  footer { margin-top: 16px; color: var(--muted); font-size: 12px; }
</style>
</head>
<body data-secret-received="no">
<main>
  <h1>Velmor relay</h1>
  <p class="sub">Development relay for the desktop host</p>
  <dl>
    <div class="row"><dt>Server</dt><dd id="server" data-tone="warn">Checking…</dd></div>
    <div class="row"><dt>HTTP port</dt><dd id="port">${Number(port)}</dd></div>
    <div class="row"><dt>HTTPS</dt><dd id="https">Not enabled</dd></div>
    <div class="row"><dt>Uptime</dt><dd id="uptime">–</dd></div>
    <div class="row"><dt>Session secret</dt><dd id="secret" data-tone="warn">Waiting for the host</dd></div>
    <div class="row"><dt>Desktop host</dt><dd id="host" data-tone="warn">No native bridge</dd></div>
  </dl>
  <footer>This page stands in for the relay's interface while the desktop host is developed.</footer>
</main>
<script>
(() => {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const show = (id, text, tone) => {
    const el = $(id);
    el.textContent = text;
    if (tone) el.dataset.tone = tone;
  };

  // The host hands the session secret over through __VelmorSetRelaySessionSecret,
  // or parks it in __VelmorPendingRelaySecret when it came before this script ran.
  // The secret is kept in a global for the desktop tests and never shown.
  let checkedSecret = null;
  function receiveSecret(secret) {
    if (typeof secret !== 'string' || secret === '') return;
    window.__velmorDevRelaySecret = secret;
    document.body.dataset.secretReceived = 'yes';
    if (secret === checkedSecret) return;
    checkedSecret = secret;
    show('secret', 'Received', 'ok');
    fetch('/api/debug-logs?limit=1', { headers: { 'x-relay-auth': secret }, cache: 'no-store' })
      .then((r) => {
        if (secret !== checkedSecret) return;
        document.body.dataset.secretAccepted = r.ok ? 'yes' : 'no';
        show('secret', r.ok ? 'Received and accepted' : 'Received but rejected', r.ok ? 'ok' : 'bad');
      })
      .catch(() => {});
  }
  window.__VelmorRelayAuthModule = { setRelaySessionSecret: receiveSecret };
  window.__VelmorSetRelaySessionSecret = (secret) => receiveSecret(secret);
  if (typeof window.__VelmorPendingRelaySecret === 'string') {
    const pending = window.__VelmorPendingRelaySecret;
    window.__VelmorPendingRelaySecret = undefined;
    receiveSecret(pending);
  }

  // The desktop host's native bridge, when this page runs in its side panel.
  const shell = window.__velmorShell;
  if (shell && shell.core && typeof shell.core.invoke === 'function') {
    shell.core.invoke('get_app_version')
      .then((version) => show('host', 'Velmor Desktop ' + version, 'ok'))
      .catch((error) => show('host', 'Bridge refused: ' + String(error), 'bad'));
  }

  function formatUptime(seconds) {
    const h = Math.floor(seconds / 3600), m = Math.floor((seconds % 3600) / 60), s = seconds % 60;
    return h > 0 ? h + ' h ' + m + ' min' : m > 0 ? m + ' min ' + s + ' s' : s + ' s';
  }
  function poll() {
    fetch('/api/status', { cache: 'no-store' })
      .then((r) => r.json())
      .then((st) => {
        show('server', st.running ? 'Running' : 'Stopped', st.running ? 'ok' : 'bad');
        show('port', String(st.port));
        show('https', st.httpsEnabled ? 'Port ' + st.httpsPort : 'Not enabled');
        show('uptime', formatUptime(st.uptimeSeconds));
      })
      .catch(() => show('server', 'Unreachable', 'bad'))
      .finally(() => setTimeout(poll, 2000));
  }
  poll();
})();
</script>
</body>
</html>
`;
}

function sendJson(res, status, body, headers = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    ...headers,
  });
  res.end(text);
}

function readJsonBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    let tooLarge = false;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) tooLarge = true;
      else chunks.push(chunk);
    });
    req.on('end', () => {
      if (tooLarge) return resolve({ status: 413, error: 'request body too large' });
      try {
        resolve({ value: JSON.parse(Buffer.concat(chunks).toString('utf8')) });
      } catch {
        resolve({ status: 400, error: 'request body is not JSON' });
      }
    });
    req.on('error', () => resolve({ status: 400, error: 'request body could not be read' }));
  });
}

function parseLimit(text) {
  if (text === null || !/^[0-9]{1,9}$/.test(text)) return DEFAULT_LOG_LIMIT;
  return Math.min(Number(text), LOG_CAPACITY);
}

const OPENABLE_SCHEMES = new Set(['http:', 'https:', 'mailto:']);

// The relay's HTTP API. `ctx` holds the session secret, the relay log, the start
// time, the HTTPS port, and `port()`, the port actually listened on.
function createHttpHandler(ctx) {
  const ownHosts = () => [`127.0.0.1:${ctx.port()}`, `localhost:${ctx.port()}`];
  const ownOrigins = () => ownHosts().map((h) => `http://${h}`);

  const getRoutes = {
    '/': (req, res) => {
      res.writeHead(302, { Location: '/sidepanel.html', 'Content-Length': 0 });
      res.end();
    },
    '/sidepanel.html': (req, res) => {
      const html = sidepanelHtml(ctx.port());
      res.writeHead(200, {
        'Content-Type': 'text/html; charset=utf-8',
        'Content-Length': Buffer.byteLength(html),
        'Cache-Control': 'no-store',
        'X-Content-Type-Options': 'nosniff',
        'X-Frame-Options': 'DENY',
        'Referrer-Policy': 'no-referrer',
      });
      res.end(html);
    },
    '/api/status': (req, res) => sendJson(res, 200, {
      running: true,
      port: ctx.port(),
      httpsPort: ctx.httpsPort,
      httpsEnabled: false,
      extensionConnected: false,
      clientCount: 0,
      uptimeSeconds: Math.floor((Date.now() - ctx.startedAt) / 1000),
    }),
    '/api/browsers': (req, res) => sendJson(res, 200, { browsers: [], activeBrowserId: null, count: 0 }),
    '/api/storage-stats': (req, res) => sendJson(res, 200, {
      threads: { activeCount: 0 },
      attachments: { count: 0 },
      skills: { count: 0 },
      total: { sizeBytes: 0 },
    }),
    '/api/local-session': (req, res) => sendJson(res, 200, { authenticated: false, tier: null }),
    '/api/debug-logs': (req, res, url) => {
      if (!isAuthorized(req.headers[AUTH_HEADER], ctx.secret)) {
        sendJson(res, 401, { error: 'unauthorized' });
        return;
      }
      sendJson(res, 200, ctx.log.snapshot(parseLimit(url.searchParams.get('limit'))));
    },
  };

  const postRoutes = {
    '/api/open-url': (req, res, body) => {
      let target = null;
      try {
        target = typeof body?.url === 'string' ? new URL(body.url) : null;
      } catch {
        target = null;
      }
      if (!target || !OPENABLE_SCHEMES.has(target.protocol)) {
        sendJson(res, 400, { ok: false, error: 'only http, https and mailto URLs can be opened' });
        return;
      }
      // The development relay has no system browser to hand links to; it notes the
      // request (scheme and host only: a URL can carry a token) and accepts it.
      const where = target.protocol === 'mailto:' ? 'mailto:' : `${target.protocol}//${target.host}`;
      ctx.log.info(`open-url requested for ${where} (not opened by the development relay)`);
      sendJson(res, 200, { ok: true });
    },
    '/api/client-log': (req, res, body) => {
      if (body === null || typeof body !== 'object' || Array.isArray(body)) {
        sendJson(res, 400, { ok: false, error: 'expected a JSON object' });
        return;
      }
      const level = ['error', 'warn', 'info', 'debug'].includes(body.level) ? body.level : 'info';
      const parts = [body.source, body.message, body.url].filter((p) => typeof p === 'string' && p !== '');
      ctx.log.add(level, 'sidepanel', parts.join(' | '));
      sendJson(res, 200, { ok: true });
    },
  };

  return async (req, res) => {
    // Only requests addressed to this relay by its loopback name are served
    // (keeps DNS-rebinding pages out).
    if (!ownHosts().includes(req.headers.host)) {
      sendJson(res, 403, { error: 'forbidden host' });
      return;
    }
    let url;
    try {
      url = new URL(req.url, 'http://127.0.0.1');
    } catch {
      sendJson(res, 400, { error: 'bad request' });
      return;
    }
    const path = url.pathname;
    if (req.method === 'GET' || req.method === 'HEAD') {
      const route = getRoutes[path];
      if (route) return route(req, res, url);
      if (postRoutes[path]) return sendJson(res, 405, { error: 'method not allowed' }, { Allow: 'POST' });
    } else if (req.method === 'POST') {
      const route = postRoutes[path];
      if (route) {
        // Page scripts of other sites may not post here: same origin and a JSON body only.
        const origin = req.headers.origin;
        if (origin !== undefined && !ownOrigins().includes(origin)) {
          sendJson(res, 403, { ok: false, error: 'forbidden origin' });
          return;
        }
        if (!/^application\/json\s*(;|$)/i.test(req.headers['content-type'] || '')) {
          sendJson(res, 415, { ok: false, error: 'expected Content-Type application/json' });
          return;
        }
        const body = await readJsonBody(req);
        if (body.error) return sendJson(res, body.status, { ok: false, error: body.error });
        return route(req, res, body.value);
      }
      if (getRoutes[path]) return sendJson(res, 405, { error: 'method not allowed' }, { Allow: 'GET, HEAD' });
    }
    sendJson(res, 404, { error: 'not found' });
  };
}

// Listens on 127.0.0.1 only; resolves with the port actually bound (PORT=0 picks one).
function listen(server, port) {
  return new Promise((resolve, reject) => {
    const onError = (err) => reject(err);
    server.once('error', onError);
    server.listen({ host: LISTEN_HOST, port, exclusive: true }, () => {
      server.removeListener('error', onError);
      resolve(server.address().port);
    });
  });
}

// ---------------------------------------------------------------------------
// Commands (host to relay)

// Calls onLine with every line read from stdin and onEnd when stdin closes.
function readCommandLines({ onLine, onEnd }) {
  const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity, terminal: false });
  rl.on('line', onLine);
  rl.on('close', onEnd);
  return rl;
}

function parseCommand(line) {
  const text = line.trim();
  if (text === '') return { empty: true };
  try {
    const value = JSON.parse(text);
    if (value && typeof value === 'object' && !Array.isArray(value) && typeof value.type === 'string') {
      return { command: value };
    }
    return { error: 'not a command object' };
  } catch {
    return { error: 'not JSON' };
  }
}

// ---------------------------------------------------------------------------
// The relay

// Runs a relay. Options (all optional):
//   env         the environment to read the configuration from
//   secret      a fixed session secret (a fresh random one otherwise)
//   http        false to serve nothing over HTTP (READY then reports PORT as given)
//   announce    false to never print READY
//   readStdin   false to never read stdin
//   onLine      called with every raw stdin line before it is handled
//   onCommand   called with each command first; returning true means it was handled
// Resolves, after READY was printed, with a handle that scenarios can drive.
async function startRelay(options = {}) {
  const env = options.env || process.env;
  const log = createRelayLog();
  const config = readRelayConfig(env, (msg) => log.warn(msg));
  const secret = options.secret !== undefined ? options.secret : newSessionSecret();
  let port = config.port;
  let server = null;
  let stopping = false;

  const relay = {
    config,
    secret,
    log,
    port: () => port,
    emit: writeEvent,
    shutdown(code) {
      if (stopping) return;
      stopping = true;
      if (server) {
        server.close();
        if (typeof server.closeAllConnections === 'function') server.closeAllConnections();
      }
      flushAndExit(code);
    },
  };

  const handleCommand = (cmd) => {
    if (options.onCommand && options.onCommand(cmd, relay)) return;
    switch (cmd.type) {
      case 'GET_STATUS':
        writeEvent(statusEvent());
        break;
      case 'GET_SYNC_STATUS':
        writeEvent(syncStatusEvent(config));
        break;
      case 'STOP':
        log.info('STOP received; shutting down');
        writeEvent({ type: 'STOPPED' });
        relay.shutdown(0);
        break;
      case 'SYSTEM_WAKE':
        log.info('SYSTEM_WAKE received: the machine woke from sleep');
        break;
      default:
        log.info(`command ${cmd.type} received (nothing to do in the development relay)`);
        break;
    }
  };

  // Commands that arrive while the server is still coming up wait, so that
  // READY is always the first line the host reads.
  let early = [];
  const handleEnd = () => {
    if (stopping) return;
    log.info('stdin closed; exiting');
    relay.shutdown(0);
  };
  const handleLine = (line) => {
    if (line === null) return handleEnd();
    if (stopping) return;
    const parsed = parseCommand(line);
    if (parsed.command) handleCommand(parsed.command);
    else if (parsed.error) log.warn(`ignoring an unreadable command line (${parsed.error})`);
  };

  if (options.readStdin !== false) {
    readCommandLines({
      onLine: (line) => {
        if (options.onLine) options.onLine(line);
        if (early) early.push(line);
        else handleLine(line);
      },
      onEnd: () => {
        if (early) early.push(null);
        else handleEnd();
      },
    });
  }

  if (options.http !== false) {
    server = http.createServer(createHttpHandler({
      secret,
      log,
      httpsPort: config.httpsPort,
      startedAt: Date.now(),
      port: () => port,
    }));
    try {
      port = await listen(server, config.port);
    } catch (err) {
      log.add('error', 'relay', `cannot listen on ${LISTEN_HOST}:${config.port}: ${err.code || err.message}`);
      flushAndExit(1);
      return new Promise(() => {});
    }
    log.info(`listening on http://${LISTEN_HOST}:${port}`);
  }

  if (options.announce !== false) {
    writeEvent(readyEvent({ port, httpsPort: config.httpsPort, secret, dataDir: config.dataDir }));
  }
  const waiting = early;
  early = null;
  waiting.forEach(handleLine);
  return relay;
}

function main() {
  startRelay();
}

module.exports = {
  DEFAULT_PORT,
  DEFAULT_HTTPS_PORT,
  LISTEN_HOST,
  readRelayConfig,
  newSessionSecret,
  relayAuthToken,
  isAuthorized,
  readyEvent,
  statusEvent,
  syncStatusEvent,
  writeEvent,
  writeRaw,
  flushAndExit,
  createRelayLog,
  sidepanelHtml,
  createHttpHandler,
  listen,
  readCommandLines,
  parseCommand,
  startRelay,
  main,
};

if (require.main === module) main();
