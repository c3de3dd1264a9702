'use strict';
// The host finds its relay as dist/relay/server-bundle.cjs above its working
// directory; the development relay itself lives two levels up.
require('../../server-bundle.cjs').main();
