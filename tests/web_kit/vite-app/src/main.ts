// A page written only against the kit's types: it runs in a plain browser (every accessor answers
// undefined) and in lumorel-shell. What it sees is shown on the page and, in the test shell, reported
// to the probe.
import {
  createSecureStorage,
  getLumorel,
  getLumorelApp,
  getSecureStorage,
  getSplashScreen,
  isInShell,
  notifyAppReadyWhen,
  routeUrls,
} from 'lumorel-kit';
import type { BundleInfo, LumorelPlugin } from 'lumorel-kit';
import { RELEASE } from './release';

interface TestProbe {
  report(data: Record<string, unknown>): Promise<unknown>;
}
declare global {
  interface Window {
    Probe?: TestProbe;
  }
}

const out = document.getElementById('out');
const seen: Record<string, unknown> = {};

async function report(step: string, data: Record<string, unknown>): Promise<void> {
  seen[step] = data;
  if (out) out.textContent = JSON.stringify(seen);
  await window.Probe?.report({ step, release: RELEASE, ...data });
}

async function start(): Promise<void> {
  await report('objects', {
    lumorel: typeof getLumorel(),
    secureStorage: typeof getSecureStorage(),
    splash: typeof getSplashScreen(),
    app: typeof getLumorelApp(),
    inShell: isInShell(),
  });
  const lumorel: LumorelPlugin | undefined = getLumorel();
  if (lumorel) {
    const current: BundleInfo = (await lumorel.current()).bundle;
    const store = createSecureStorage({ prefix: 'kit_' });
    await store.set('release', RELEASE);
    const kept: string | null = await store.get('release');
    await report('bundle', { version: current.version, kept });
  }
  await routeUrls(async (url, how) => {
    await report(how.launch ? 'launch-url' : 'opened-url', { url });
  });
}

notifyAppReadyWhen(start()).then(
  async (confirmed) => report('ready', { confirmed: confirmed !== undefined }),
  async (error: unknown) => report('failed', { message: String(error) }),
);
