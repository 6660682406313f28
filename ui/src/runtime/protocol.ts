// Messages between the page and the native side. The desktop window carries
// them over its script-message channel, serve mode over a WebSocket; both
// speak exactly these JSON objects.

export type JSONValue =
  | null
  | boolean
  | number
  | string
  | JSONValue[]
  | { [key: string]: JSONValue };

/** A named event with a JSON value, in either direction. */
export interface EventMessage {
  kind: "event";
  name: string;
  data: JSONValue;
}

/** A runtime call from the page; the native side answers with a ReplyMessage. */
export interface CallMessage {
  kind: "call";
  id: number;
  method: "environment" | "openURL";
  args: { [key: string]: JSONValue };
}

export interface ReplyMessage {
  kind: "reply";
  id: number;
  result?: JSONValue;
  error?: string;
}

export type PageMessage = EventMessage | CallMessage;
export type NativeMessage = EventMessage | ReplyMessage;

/** Accepts only well-formed native messages; anything else is dropped. */
export function parseNativeMessage(value: unknown): NativeMessage | null {
  if (typeof value === "string") {
    try {
      return parseNativeMessage(JSON.parse(value));
    } catch {
      return null;
    }
  }
  if (typeof value !== "object" || value === null) return null;
  const m = value as Record<string, unknown>;
  if (m.kind === "event" && typeof m.name === "string") {
    return { kind: "event", name: m.name, data: (m.data ?? null) as JSONValue };
  }
  if (m.kind === "reply" && typeof m.id === "number") {
    const reply: ReplyMessage = { kind: "reply", id: m.id };
    if (m.result !== undefined) reply.result = m.result as JSONValue;
    if (typeof m.error === "string") reply.error = m.error;
    return reply;
  }
  return null;
}
