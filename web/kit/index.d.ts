// The page API of lumorel-shell, typed, with accessors that answer undefined outside the shell.
import type {
  LumorelAppPlugin,
  LumorelPlugin,
  SecureStoragePlugin,
  SplashScreenPlugin,
  BundleResult,
} from './lumorel.js';

export type * from './lumorel.js';
export { createSecureStorage } from './secure-storage.js';

export declare function getLumorel(): LumorelPlugin | undefined;
export declare function getSecureStorage(): SecureStoragePlugin | undefined;
export declare function getSplashScreen(): SplashScreenPlugin | undefined;
export declare function getLumorelApp(): LumorelAppPlugin | undefined;
export declare function isInShell(): boolean;

/** Confirms the running bundle; resolves undefined outside the shell. */
export declare function notifyAppReady(): Promise<BundleResult | undefined>;
/** Confirms the running bundle once `started` resolves; when it rejects, nothing is confirmed. */
export declare function notifyAppReadyWhen(
  started: PromiseLike<unknown> | (() => PromiseLike<unknown> | unknown),
): Promise<BundleResult | undefined>;

export interface RoutedUrl {
  /** True for the URL the app was launched with, false for one opened while it runs. */
  launch: boolean;
}
export interface UrlRouterOptions {
  /** Where the delivered launch URL is marked (default: sessionStorage; null: nowhere). */
  storage?: Pick<Storage, 'getItem' | 'setItem'> | null;
  /** The key of that mark. */
  key?: string;
}
export interface UrlRoute {
  stop(): Promise<void>;
}
/**
 * Delivers the launch URL once per run of the app (not again after a reload or a bundle switch) and
 * every URL opened while it runs. Outside the shell it delivers nothing.
 */
export declare function routeUrls(
  handler: (url: string, how: RoutedUrl) => void | Promise<void>,
  options?: UrlRouterOptions,
): Promise<UrlRoute>;
