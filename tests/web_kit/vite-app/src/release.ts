// The test rewrites this line for each release it builds.
export const RELEASE = 'one';
