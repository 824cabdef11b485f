// The page half of the native bridge. The host injects it at document start into the app's main
// frame only, as a function expression that it calls with its own configuration:
//   { handler: "<message handler name>", token: "<per-process token>",
//     origin: "app://localhost" (or the dev server's "http://localhost:5173"), console: false,
//     plugins: [ { jsName: "Lumorel", methods: [ { name: "download", returnType: "promise" } ] } ] }
// The host's pattern for where the script runs cannot name a port, so a page of any other origin
// returns here at once and never sees the token.
// Messages travel to the host as JSON texts; the host answers by calling window.__lumorelNative with
// a JSON literal. The token never leaves this closure, so frames that do not run this script (iframes,
// pages of other origins) cannot produce a message the host accepts.
(function (config) {
  'use strict';
  if (window.location.protocol + '//' + window.location.host !== config.origin) return;
  if (Object.prototype.hasOwnProperty.call(window, '__lumorelNative')) return;

  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers[config.handler] : undefined;
  const token = config.token;
  let nextCallbackId = 1;
  const pendingCalls = new Map();
  const listeners = new Map();

  function listenerKey(plugin, event) { return plugin + '\u0000' + event; }

  function post(message) {
    message.token = token;
    channel.postMessage(JSON.stringify(message));
  }

  function errorFrom(detail) {
    const error = new Error(detail && typeof detail.message === 'string' ? detail.message : 'Unknown error');
    if (detail && detail.code !== undefined && detail.code !== null) error.code = detail.code;
    if (detail && detail.data !== undefined && detail.data !== null) error.data = detail.data;
    return error;
  }

  function call(plugin, method, options) {
    return new Promise(function (resolve, reject) {
      if (!channel) {
        reject(errorFrom({ message: 'The native bridge is not available', code: 'UNAVAILABLE' }));
        return;
      }
      const callbackId = String(nextCallbackId++);
      pendingCalls.set(callbackId, { resolve: resolve, reject: reject });
      try {
        post({ type: 'call', plugin: plugin, method: method, callbackId: callbackId,
               options: options === undefined || options === null ? {} : options });
      } catch (e) {
        pendingCalls.delete(callbackId);
        reject(e);
      }
    });
  }

  function addListener(plugin, event, fn) {
    if (typeof event !== 'string' || typeof fn !== 'function') {
      throw new TypeError('addListener(event, listener) needs an event name and a function');
    }
    const key = listenerKey(plugin, event);
    let set = listeners.get(key);
    if (!set) { set = new Set(); listeners.set(key, set); }
    // Each registration is its own entry, so the same function added twice is removed one at a time.
    const entry = { fn: fn };
    set.add(entry);
    if (channel) post({ type: 'addListener', plugin: plugin, event: event });
    let removed = false;
    return {
      remove: function () {
        if (!removed) {
          removed = true;
          set.delete(entry);
          if (channel) post({ type: 'removeListener', plugin: plugin, event: event });
        }
        return Promise.resolve();
      }
    };
  }

  function removeAllListeners(plugin) {
    for (const [key, set] of listeners) {
      if (!key.startsWith(plugin + '\u0000')) continue;
      const event = key.slice(plugin.length + 1);
      for (let i = 0; i < set.size; i++) if (channel) post({ type: 'removeListener', plugin: plugin, event: event });
      set.clear();
    }
    return Promise.resolve();
  }

  function deliverEvent(plugin, event, data) {
    const set = listeners.get(listenerKey(plugin, event));
    if (!set) return;
    for (const entry of Array.from(set)) {
      try { entry.fn(data); } catch (e) { console.error('Listener for ' + plugin + '.' + event + ' failed', e); }
    }
  }

  Object.defineProperty(window, '__lumorelNative', {
    value: function (message) {
      if (!message || typeof message !== 'object') return;
      if (message.type === 'event') {
        deliverEvent(message.plugin, message.event, message.data === undefined ? {} : message.data);
        return;
      }
      const pending = pendingCalls.get(message.callbackId);
      if (!pending) return;
      pendingCalls.delete(message.callbackId);
      // A method that has nothing to answer resolves with undefined (the host sends null).
      if (message.type === 'resolve') pending.resolve(message.data === null ? undefined : message.data);
      else pending.reject(errorFrom(message.error));
    },
    writable: false, configurable: false, enumerable: false
  });

  // With the shell's --verbose the page's console reaches the shell's log, with the line it came from,
  // for developers without an inspector. The page's own console keeps working as before.
  // `stack` is taken in the console wrapper: its frame 0 is the wrapper, frame 1 the page's code.
  function sourceOfCaller(stack) {
    const frames = String(stack || '').split('\n');
    const match = frames.length > 1 ? /([^@]*):(\d+):\d+$/.exec(frames[1]) : null;
    return match ? match[1] + ':' + match[2] : '';
  }

  function consoleText(args) {
    return Array.prototype.map.call(args, function (value) {
      if (typeof value === 'string') return value;
      if (value instanceof Error) return String(value);
      try {
        const json = JSON.stringify(value);
        return json === undefined ? String(value) : json;
      } catch (e) {
        return String(value);
      }
    }).join(' ');
  }

  function forwardConsole() {
    const send = function (level, text, source) {
      try { post({ type: 'console', level: level, text: text, source: source }); } catch (e) { /* never break the page */ }
    };
    for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
      const original = console[level];
      console[level] = function () {
        const source = sourceOfCaller(new Error().stack);
        // Lines the host itself writes into the page (the plug-ins' log mirror) are in its log already.
        if (!source.startsWith('user-script:')) send(level, consoleText(arguments), source);
        return original.apply(console, arguments);
      };
    }
    window.addEventListener('error', function (event) {
      const where = event.filename ? event.filename + ':' + event.lineno : '';
      send('error', event.error instanceof Error ? 'Uncaught ' + String(event.error) : String(event.message), where);
    });
    window.addEventListener('unhandledrejection', function (event) {
      send('error', 'Unhandled rejection: ' + consoleText([event.reason]), '');
    });
  }
  if (config.console && channel) forwardConsole();

  for (const plugin of config.plugins) {
    const api = {};
    for (const method of plugin.methods) {
      api[method.name] = function (options) { return call(plugin.jsName, method.name, options); };
    }
    api.addListener = function (event, fn) { return addListener(plugin.jsName, event, fn); };
    api.removeAllListeners = function () { return removeAllListeners(plugin.jsName); };
    Object.defineProperty(window, plugin.jsName, {
      value: Object.freeze(api), writable: false, configurable: false, enumerable: true
    });
  }
})
