// A page written against web/lumorel.d.ts. The type check compiles it with --strict; the browser
// test (test_typed_calls) runs the compiled form in the shell, so the declared answers are the ones
// the page gets.
import type { BundleInfo, BundleResult, LumorelAppPlugin, LumorelPlugin, PluginListenerHandle } from '../../web/lumorel';

export interface TypedOutcome {
  failedUpdate: string;
  nextBundle: string;
  currentId: string;
  launchUrl: string | null;
  listening: boolean;
}

// What a caller does with an optional answer: test it, then use it without further checks.
function describeFailed(failed: BundleResult | undefined): string {
  if (failed === undefined) return 'none';
  return 'bundle ' + failed.bundle.id;
}

function describeNext(next: BundleInfo | undefined): string {
  return next === undefined ? 'none' : 'bundle ' + next.id;
}

// The optional answers must be tested before use: the declarations say so to a strict compiler.
export async function uncheckedUse(lumorel: LumorelPlugin, app: LumorelAppPlugin): Promise<string[]> {
  const failed = await lumorel.getFailedUpdate();
  const launch = await app.getLaunchUrl();
  // @ts-expect-error the answer is undefined when no update failed
  const id: string = failed.bundle.id;
  // @ts-expect-error absent without a launch URL
  const url: string = launch.url;
  return [id, url];
}

export async function typedCalls(lumorel: LumorelPlugin, app: LumorelAppPlugin): Promise<TypedOutcome> {
  const handle: PluginListenerHandle = app.addListener('urlOpen', (event) => {
    const url: string = event.url;
    void url;
  });
  const failed = await lumorel.getFailedUpdate();
  let next: string;
  try {
    next = describeNext(await lumorel.getNextBundle());
  } catch (e) {
    next = 'rejected: ' + (e instanceof Error ? e.message : String(e));
  }
  const current = await lumorel.current();
  const launch = await app.getLaunchUrl();
  await handle.remove();
  return {
    failedUpdate: describeFailed(failed),
    nextBundle: next,
    currentId: current.bundle.id,
    launchUrl: launch.url ?? null,
    listening: true,
  };
}
