// web/secure-storage.js under node, over a plug-in stand-in that answers as the native plug-in does
// (exact keys, prefix listing and clearing, items per sync flag): stores whose prefixes nest are
// independent, items an older wrapper stored stay readable, and failures reach the caller.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { createSecureStorage } = require('../../web/secure-storage.js');

// The plug-in's six methods over a Map per sync flag; `calls` counts what the wrapper asked for.
function pluginStandIn() {
  const items = { false: new Map(), true: new Map() };
  const calls = [];
  const flag = (o) => (o.sync === true ? 'true' : 'false');
  return {
    items, calls,
    setSynchronizeKeychain: async () => {},
    internalSetItem: async (o) => { calls.push('set'); items[flag(o)].set(o.prefixedKey, o.data); },
    internalGetItem: async (o) => { calls.push('get'); return { data: items[flag(o)].has(o.prefixedKey) ? items[flag(o)].get(o.prefixedKey) : null }; },
    internalRemoveItem: async (o) => { calls.push('remove'); return { success: items[flag(o)].delete(o.prefixedKey) }; },
    clearItemsWithPrefix: async (o) => {
      calls.push('clear');
      for (const key of [...items[flag(o)].keys()]) if (key.startsWith(o.prefix || '')) items[flag(o)].delete(key);
    },
    getPrefixedKeys: async (o) => {
      calls.push('keys');
      return { keys: [...items[flag(o)].keys()].filter((key) => key.startsWith((o && o.prefix) || '')) };
    },
  };
}
const sorted = (list) => list.slice().sort();

test('stores whose prefixes nest list and clear only their own items', async () => {
  const plugin = pluginStandIn();
  const app = createSecureStorage({ prefix: 'app_', plugin });
  const cache = createSecureStorage({ prefix: 'app_cache_', plugin });
  const deeper = createSecureStorage({ prefix: 'app_cache_img_', plugin });
  await app.set('token', 't');
  await app.set('cache_', 'a key of app_ that looks like a prefix');
  await cache.set('page', 'p');
  await deeper.set('logo', 'l');
  assert.deepStrictEqual(sorted(await app.keys()), ['cache_', 'token']);
  assert.deepStrictEqual(sorted(await cache.keys()), ['page']);
  assert.deepStrictEqual(await deeper.keys(), ['logo']);

  await app.clear();
  assert.deepStrictEqual(await app.keys(), []);
  assert.deepStrictEqual(await cache.keys(), ['page']);
  assert.strictEqual(await cache.get('page'), 'p');
  assert.strictEqual(await deeper.get('logo'), 'l');
  // The inner store's clear leaves the one inside it too.
  await cache.clear();
  assert.deepStrictEqual(await cache.keys(), []);
  assert.deepStrictEqual(await deeper.keys(), ['logo']);
  await deeper.clear();
  assert.deepStrictEqual([...plugin.items.false.keys()], []);
  // A store cleared and used again marks its prefix again.
  await cache.set('page', 'p2');
  assert.deepStrictEqual(await app.keys(), []);
});

test('items stored as prefix + key by an older wrapper stay readable', async () => {
  const plugin = pluginStandIn();
  plugin.items.false.set('app_token', 'old');
  plugin.items.false.set('app_cache_page', 'older');
  const app = createSecureStorage({ prefix: 'app_', plugin });
  const cache = createSecureStorage({ prefix: 'app_cache_', plugin });
  assert.strictEqual(await app.get('token'), 'old');
  assert.deepStrictEqual(await cache.keys(), ['page']);
  // Until the inner store writes, its old items cannot be told from the outer store's.
  assert.deepStrictEqual(sorted(await app.keys()), ['cache_page', 'token']);
  await cache.set('other', 'new');
  assert.deepStrictEqual(await app.keys(), ['token']);
  assert.strictEqual(await app.get('token'), 'old');
});

test('marks are kept per sync flag, and a clear without a nested store is one call', async () => {
  const plugin = pluginStandIn();
  const app = createSecureStorage({ prefix: 'app_', plugin });
  const cache = createSecureStorage({ prefix: 'app_cache_', plugin });
  await app.set('a', '1', { sync: true });
  await cache.set('b', '2', { sync: true });
  await cache.set('local', '3');
  assert.deepStrictEqual(await app.keys({ sync: true }), ['a']);
  assert.deepStrictEqual(await app.keys(), []);
  plugin.calls.length = 0;
  await cache.clear();
  assert.deepStrictEqual(plugin.calls.filter((c) => c !== 'keys' && c !== 'get'), ['clear']);
  assert.deepStrictEqual(await cache.keys({ sync: true }), ['b']);
});

test('failures of the plug-in reach the caller', async () => {
  const plugin = pluginStandIn();
  const locked = Object.assign(new Error('An OS error occurred (-25308)'), { code: 'osError' });
  const store = createSecureStorage({ prefix: 'app_', plugin });
  plugin.getPrefixedKeys = async () => { throw locked; };
  plugin.internalSetItem = async () => { throw locked; };
  await assert.rejects(store.keys(), { code: 'osError' });
  await assert.rejects(store.clear(), { code: 'osError' });
  await assert.rejects(store.set('k', 'v'), { code: 'osError' });
  await assert.rejects(store.get(''), { code: 'missingKey' });
});
