// A key-value store of texts in the desktop keychain, over the SecureStorage plug-in. The native side
// stores under exactly the key it is given; this wrapper composes that key from a prefix of its own
// and the page's key, so that keys(), clear() and a second store with another prefix never touch
// each other's items.
//
//   const store = createSecureStorage({ prefix: 'app_' });
//   await store.set('token', 'abc', { access: 3 });  // access: 0..4, sync: boolean (both optional)
//   await store.get('token');                        // 'abc', or null when there is none
//   await store.keys();                              // ['token']  (without the prefix)
//   await store.remove('token');                     // true when an item was removed
//   await store.clear();                             // every item under this prefix
//
// Load it as a plain script (it defines window.createSecureStorage) or import it as a module.
(function (root) {
  'use strict';

  function missingKey() {
    const error = new Error('Empty key');
    error.code = 'missingKey';
    return error;
  }

  function createSecureStorage(options) {
    const settings = options || {};
    const plugin = settings.plugin || root.SecureStorage;
    if (!plugin) throw new Error('SecureStorage is not available in this page');
    let prefix = typeof settings.prefix === 'string' ? settings.prefix : 'app_';

    // The options a call passes on: only what the caller set, so an absent `sync` means the
    // plug-in's own setting.
    function callOptions(extra, more) {
      const out = Object.assign({}, more);
      if (extra && typeof extra.sync === 'boolean') out.sync = extra.sync;
      return out;
    }
    function prefixed(key) {
      if (typeof key !== 'string' || key === '') throw missingKey();
      return prefix + key;
    }

    return {
      getKeyPrefix: function () { return prefix; },
      setKeyPrefix: function (next) { prefix = String(next); },
      setSynchronize: function (sync) { return plugin.setSynchronizeKeychain({ sync: !!sync }); },

      get: async function (key, extra) {
        const answer = await plugin.internalGetItem(callOptions(extra, { prefixedKey: prefixed(key) }));
        return answer.data === undefined ? null : answer.data;
      },
      set: async function (key, value, extra) {
        if (typeof value !== 'string') throw new TypeError('SecureStorage stores texts; convert the value first');
        const more = { prefixedKey: prefixed(key), data: value };
        if (extra && Number.isInteger(extra.access)) more.access = extra.access;
        await plugin.internalSetItem(callOptions(extra, more));
      },
      remove: async function (key, extra) {
        const answer = await plugin.internalRemoveItem(callOptions(extra, { prefixedKey: prefixed(key) }));
        return answer.success === true;
      },
      keys: async function (extra) {
        const answer = await plugin.getPrefixedKeys(callOptions(extra, { prefix: prefix }));
        return answer.keys.map(function (key) { return key.slice(prefix.length); });
      },
      clear: function (extra) {
        return plugin.clearItemsWithPrefix(callOptions(extra, { prefix: prefix }));
      },
    };
  }

  root.createSecureStorage = createSecureStorage;
  if (typeof module === 'object' && module.exports) module.exports = { createSecureStorage: createSecureStorage };
})(typeof window !== 'undefined' ? window : globalThis);
