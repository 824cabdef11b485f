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
// Items are kept under prefix + key, as they always were. One prefix can start another ("app_" and
// "app_cache_"), so a listing of "app_" also finds the keys of "app_cache_": to tell them apart, each
// store marks its prefix with an item named prefix + MARK at its first set() (once per page and
// flag). MARK is U+FDD0, a Unicode noncharacter (kept for a program's internal use, never in text),
// which no prefix and no key of this wrapper may hold, so no item of any store has that name. keys()
// and clear() of "app_" leave out everything under a marked longer prefix. Items written by an older
// wrapper that never marked its prefix are told apart from the time that store next writes.
//
// Load it as a plain script (it defines window.createSecureStorage) or import it as a module.
(function (root) {
  'use strict';

  const MARK = '\uFDD0';

  function missingKey() {
    const error = new Error('Empty key');
    error.code = 'missingKey';
    return error;
  }
  function invalidData() {
    const error = new Error('The data is in an invalid format');
    error.code = 'invalidData';
    return error;
  }
  function checkedPrefix(prefix) {
    const text = String(prefix);
    if (text.includes(MARK)) throw invalidData();
    return text;
  }

  function createSecureStorage(options) {
    const settings = options || {};
    const plugin = settings.plugin || root.SecureStorage;
    if (!plugin) throw new Error('SecureStorage is not available in this page');
    let prefix = checkedPrefix(typeof settings.prefix === 'string' ? settings.prefix : 'app_');
    const marked = new Set();  // prefix + flag already marked from this store

    // The options a call passes on: only what the caller set, so an absent `sync` means the
    // plug-in's own setting.
    function callOptions(extra, more) {
      const out = Object.assign({}, more);
      if (extra && typeof extra.sync === 'boolean') out.sync = extra.sync;
      return out;
    }
    function prefixed(key) {
      if (typeof key !== 'string' || key === '') throw missingKey();
      if (key.includes(MARK)) throw invalidData();
      return prefix + key;
    }
    async function markPrefix(extra) {
      const tag = JSON.stringify([prefix, extra && typeof extra.sync === 'boolean' ? extra.sync : null]);
      if (prefix === '' || marked.has(tag)) return;
      await plugin.internalSetItem(callOptions(extra, { prefixedKey: prefix + MARK, data: '' }));
      marked.add(tag);
    }
    // The stored keys of this store itself, in the keychain's order: those under its prefix, less the
    // marks and everything under the marked prefix of another store that starts with this one.
    async function ownKeys(extra) {
      const all = (await plugin.getPrefixedKeys(callOptions(extra, { prefix: prefix }))).keys;
      const isMark = function (key) { return key.endsWith(MARK); };
      const nested = all.filter(function (key) { return isMark(key) && key !== prefix + MARK; })
        .map(function (key) { return key.slice(0, -MARK.length); });
      // Keys are never empty: an item named exactly like a prefix belongs to a store further out.
      const inside = function (key, other) { return key.length > other.length && key.startsWith(other); };
      const own = all.filter(function (key) {
        return !isMark(key) && inside(key, prefix) && !nested.some(function (other) { return inside(key, other); });
      });
      return { own: own, nested: nested.length > 0 };
    }

    return {
      getKeyPrefix: function () { return prefix; },
      setKeyPrefix: function (next) { prefix = checkedPrefix(next); },
      setSynchronize: function (sync) { return plugin.setSynchronizeKeychain({ sync: !!sync }); },

      get: async function (key, extra) {
        const answer = await plugin.internalGetItem(callOptions(extra, { prefixedKey: prefixed(key) }));
        return answer.data === undefined ? null : answer.data;
      },
      set: async function (key, value, extra) {
        if (typeof value !== 'string') throw new TypeError('SecureStorage stores texts; convert the value first');
        const more = { prefixedKey: prefixed(key), data: value };
        if (extra && Number.isInteger(extra.access)) more.access = extra.access;
        await markPrefix(extra);
        await plugin.internalSetItem(callOptions(extra, more));
      },
      remove: async function (key, extra) {
        const answer = await plugin.internalRemoveItem(callOptions(extra, { prefixedKey: prefixed(key) }));
        return answer.success === true;
      },
      keys: async function (extra) {
        const found = await ownKeys(extra);
        return found.own.map(function (key) { return key.slice(prefix.length); });
      },
      clear: async function (extra) {
        const found = await ownKeys(extra);
        marked.clear();
        // Without another store inside this prefix the plug-in clears it (its mark too) in one call.
        if (!found.nested) {
          await plugin.clearItemsWithPrefix(callOptions(extra, { prefix: prefix }));
          return;
        }
        for (const key of found.own.concat([prefix + MARK])) {
          await plugin.internalRemoveItem(callOptions(extra, { prefixedKey: key }));
        }
      },
    };
  }

  root.createSecureStorage = createSecureStorage;
  if (typeof module === 'object' && module.exports) module.exports = { createSecureStorage: createSecureStorage };
})(typeof window !== 'undefined' ? window : globalThis);
