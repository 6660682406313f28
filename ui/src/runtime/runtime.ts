import { parseNativeMessage, type JSONValue, type NativeMessage } from "./protocol";
import type { Transport } from "./transport";

export type Listener = (data: JSONValue) => void;

export interface Environment {
  /** The operating system: "darwin", "linux", ... */
  platform: string;
  arch: string;
}

export class RuntimeError extends Error {
  override name = "RuntimeError";
}

/** The page's side of the native bridge, over any transport. */
export class Runtime {
  private readonly listeners = new Map<string, Set<Listener>>();
  private readonly pending = new Map<number, { resolve: (v: JSONValue) => void; reject: (e: Error) => void }>();
  private nextId = 1;

  constructor(private readonly transport: Transport) {
    transport.receive((raw) => {
      const message = parseNativeMessage(raw);
      if (message) this.dispatch(message);
    });
  }

  /** Calls `listener` for every event `name` until the returned function is called. */
  on(name: string, listener: Listener): () => void {
    let set = this.listeners.get(name);
    if (!set) {
      set = new Set();
      this.listeners.set(name, set);
    }
    // A wrapper per registration, so one function registered twice counts twice.
    const entry: Listener = (data) => listener(data);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  /** Calls `listener` for the next event `name` only. */
  once(name: string, listener: Listener): () => void {
    const off = this.on(name, (data) => {
      off();
      listener(data);
    });
    return off;
  }

  /** Removes every listener of `name`. */
  off(name: string): void {
    this.listeners.delete(name);
  }

  /** Sends the event to the native side (not to the page's own listeners). */
  emit(name: string, data: JSONValue = {}): void {
    this.transport.send({ kind: "event", name, data });
  }

  async environment(): Promise<Environment> {
    const value = await this.call("environment", {});
    if (typeof value !== "object" || value === null || Array.isArray(value)) {
      throw new RuntimeError("environment: malformed answer");
    }
    return { platform: String(value.platform ?? ""), arch: String(value.arch ?? "") };
  }

  /** Opens the address in the system's default browser. */
  async openURL(url: string): Promise<void> {
    await this.call("openURL", { url });
  }

  private call(method: "environment" | "openURL", args: { [key: string]: JSONValue }): Promise<JSONValue> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.transport.send({ kind: "call", id, method, args });
    });
  }

  private dispatch(message: NativeMessage): void {
    if (message.kind === "reply") {
      const waiter = this.pending.get(message.id);
      if (!waiter) return;
      this.pending.delete(message.id);
      if (message.error !== undefined) waiter.reject(new RuntimeError(message.error));
      else waiter.resolve(message.result ?? null);
      return;
    }
    const set = this.listeners.get(message.name);
    if (!set) return;
    for (const listener of [...set]) listener(message.data);
  }
}
