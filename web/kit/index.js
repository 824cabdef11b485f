// Typed access to what lumorel-shell gives a page. Every accessor answers undefined outside the
// shell (a plain browser, a unit test, server-side rendering), so one build of the app runs in both.
export { createSecureStorage } from './secure-storage.js';

function pageObject(name) {
  return typeof window === 'undefined' ? undefined : window[name] ?? undefined;
}

export const getLumorel = () => pageObject('Lumorel');
export const getSecureStorage = () => pageObject('SecureStorage');
export const getSplashScreen = () => pageObject('SplashScreen');
export const getLumorelApp = () => pageObject('LumorelApp');

/** True when the page runs inside lumorel-shell with the live-update plug-in. */
export const isInShell = () => getLumorel() !== undefined;

/**
 * Tells the live-update plug-in that this bundle started, so it is kept rather than rolled back.
 * Resolves undefined outside the shell.
 */
export async function notifyAppReady() {
  const lumorel = getLumorel();
  return lumorel ? lumorel.notifyAppReady() : undefined;
}

/**
 * Confirms the bundle once `started` has settled successfully: a promise (the first render, the first
 * data load) or a function returning one. When it rejects, nothing is confirmed, so a bundle whose
 * start fails is rolled back by the plug-in at its time-out; the rejection is passed on.
 */
export async function notifyAppReadyWhen(started) {
  await (typeof started === 'function' ? started() : started);
  return notifyAppReady();
}

const DELIVERED_KEY = 'lumorel-kit:launch-url';

function sessionStore() {
  try {
    return typeof sessionStorage === 'undefined' ? undefined : sessionStorage;
  } catch {
    return undefined;  // storage disabled for this origin
  }
}

/**
 * Hands `handler` the URL the app was launched with and every URL opened while it runs, each once.
 * The launch URL stays the same for the whole run while the page reloads (a bundle switch, a
 * reload), so it is delivered only by the first page of a run: the mark lives in sessionStorage, which
 * the web view keeps across reloads and drops when the app ends. Opened URLs arrive as events and
 * are delivered as they come. Outside the shell nothing is delivered.
 *
 * Returns a handle whose stop() removes the listener.
 */
export async function routeUrls(handler, options = {}) {
  const app = getLumorelApp();
  if (!app) return { stop: async () => {} };
  const store = options.storage === undefined ? sessionStore() : options.storage;
  const key = options.key ?? DELIVERED_KEY;
  // Listen first, so a URL opened while the launch URL is looked up is not missed.
  const listener = await app.addListener('urlOpen', (event) => handler(event.url, { launch: false }));
  const { url } = await app.getLaunchUrl();
  if (url !== undefined && store?.getItem(key) !== url) {
    store?.setItem(key, url);
    await handler(url, { launch: true });
  }
  return { stop: () => listener.remove() };
}
