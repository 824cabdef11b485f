import type { Plugin } from 'vite';

export interface LumorelReleaseOptions {
  /** The release folder to write (default: <app package>/../releases/<version>). */
  out?: string;
  /** The publisher's private key (PEM file) that signs the release. */
  key?: string;
  /** Encrypt the archive (needs `key`). */
  encrypt?: boolean;
  /** Also describe the bundle file by file, served from `baseUrl`. */
  manifest?: { baseUrl: string };
  /** lumorel-bundle to run (default: LUMOREL_BUNDLE from the environment, else lumorel-bundle on PATH). */
  tool?: string;
  /**
   * Publish instead of only packing: `lumorel-bundle publish` uploads the release to a running
   * lumorel-server and makes it current on the channel (for `rollout` percent of its devices). The
   * administration token is read from `tokenFile` or LUMOREL_ADMIN_TOKEN.
   */
  publish?: { server: string; channel: string; rollout?: number; tokenFile?: string };
}

export interface LumorelViteOptions {
  /** The app id, written to app.json as "identifier" (and app.config.json's "appId" when absent). */
  identifier: string;
  /** The app's name, written to app.json as "displayName". */
  displayName?: string;
  /** The version written to app.json; default: "version" of the package.json at Vite's root. */
  version?: string;
  /** Where the app package is written (default: a folder "app-package" beside the build's output folder). */
  packageDir?: string;
  /** Other keys of app.json ("buildNumber", "backgroundColor", ...). */
  info?: Record<string, string>;
  /** app.config.json: { plugins: { Lumorel: {...}, SecureStorage: {...}, SplashScreen: {...} } }. */
  config?: Record<string, unknown>;
  /** A public key file (PEM) copied into plugins.Lumorel.publicKey; a private key is refused. */
  publicKeyFile?: string;
  /** Pack a release of the build with lumorel-bundle after every `vite build`. */
  release?: LumorelReleaseOptions | false;
  /** lumorel-shell to name in the dev-server command it prints (default: lumorel-shell). */
  shell?: string;
}

declare function lumorel(options: LumorelViteOptions): Plugin;
export default lumorel;
export { lumorel };
