// Stores, reads, lists and clears keychain texts through the page's wrapper (web/secure-storage.js,
// copied in by the test) and the plug-in itself; plan.js says which part of the story this run plays.
const report = (step, value) => Probe.report({ step: step, value: value === undefined ? null : value });
const fail = (e) => Probe.report({ step: 'error', message: String((e && e.message) || e), code: (e && e.code) || null });
const sorted = (list) => list.slice().sort();

async function refusalOf(promise) {
  try {
    await promise;
    return 'resolved';
  } catch (e) {
    return e.code + ': ' + e.message;
  }
}

async function writer() {
  const store = createSecureStorage({ prefix: 't_' });
  await store.set('token', window.secretValue, { access: 3 });
  await store.set('name', 'Ada ✨');
  await store.set('empty', '');
  await SecureStorage.internalSetItem({ prefixedKey: 'other_key', data: 'outside the prefix' });
  report('read', [await store.get('token'), await store.get('name'), await store.get('empty'), await store.get('never')]);
  // A store whose prefix starts with this one's is a store of its own.
  const cache = createSecureStorage({ prefix: 't_cache_' });
  await cache.set('img', 'cached');
  report('keys', sorted(await store.keys()));
  report('nested-keys', sorted(await cache.keys()));
  report('removed', [await store.remove('name'), await store.remove('name')]);
  report('bad-key', await refusalOf(SecureStorage.internalSetItem({ prefixedKey: 'a\u0000b', data: 'x' })));
  report('no-data', await refusalOf(SecureStorage.internalSetItem({ prefixedKey: 't_x' })));
  report('no-key', await refusalOf(SecureStorage.internalGetItem({})));
  await store.clear();
  report('after-clear', [sorted(await store.keys()), sorted(await cache.keys()), await cache.get('img')]);
  await cache.clear();
  report('all-cleared', (await SecureStorage.getPrefixedKeys({})).keys.sort());
  await store.set('token', window.secretValue);
  report('done');
}

async function otherApp() {
  report('other-app', [(await SecureStorage.internalGetItem({ prefixedKey: 't_token' })).data,
                       (await SecureStorage.getPrefixedKeys()).keys]);
  await SecureStorage.clearItemsWithPrefix({});
  report('done');
}

async function again() {
  const store = createSecureStorage({ prefix: 't_' });
  report('kept', await store.get('token'));
  await SecureStorage.clearItemsWithPrefix();
  report('emptied', (await SecureStorage.getPrefixedKeys()).keys);
  report('done');
}

// The keyring is locked: reads reject like writes, and nothing reads as "no item" or "no keys".
async function locked() {
  const store = createSecureStorage({ prefix: 't_' });
  report('locked', [await refusalOf(store.get('token')), await refusalOf(store.keys()),
                    await refusalOf(SecureStorage.getPrefixedKeys({})),
                    await refusalOf(store.set('token', 'new')), await refusalOf(store.remove('token'))]);
  report('done');
}

({ writer: writer, otherApp: otherApp, again: again, locked: locked })[window.storageRole]().catch(fail);
