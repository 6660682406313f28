// Country and region flags, one SVG per lower-case region code, emitted as
// files under assets/ with their own names ("assets/jp.svg").
const modules = import.meta.glob<string>("./*.svg", { eager: true, query: "?url", import: "default" });

const byCode = new Map<string, string>(
  Object.entries(modules).map(([path, url]) => [path.slice(2, -4), url]),
);

export const FLAG_CODES: readonly string[] = [...byCode.keys()].sort();

export class FlagNotFoundError extends Error {
  override name = "FlagNotFoundError";
}

/** The image address of a flag code; unknown codes are an error. */
export function getFlag(code: string): string {
  const url = byCode.get(code);
  if (url === undefined) throw new FlagNotFoundError(`Flag ${code} not found`);
  return url;
}
