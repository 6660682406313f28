import { describe, expect, it, vi } from "vitest";
import type { PageMessage } from "./protocol";
import { Runtime, RuntimeError } from "./runtime";
import { detectTransport, scriptMessageTransport, webSocketTransport, type Transport } from "./transport";

/** A transport whose native side is the test. */
function loopback() {
  const sent: PageMessage[] = [];
  let deliver: (raw: unknown) => void = () => {};
  const transport: Transport = {
    send: (m) => sent.push(m),
    receive: (h) => {
      deliver = h;
    },
  };
  return { transport, sent, deliver: (raw: unknown) => deliver(raw) };
}

describe("runtime events", () => {
  it("calls every listener of the event with its value, until unsubscribed", () => {
    const { transport, deliver } = loopback();
    const rt = new Runtime(transport);
    const a = vi.fn();
    const b = vi.fn();
    const offA = rt.on("state", a);
    rt.on("state", b);
    rt.on("other", b);
    deliver(JSON.stringify({ kind: "event", name: "state", data: { autorun: true } }));
    offA();
    deliver({ kind: "event", name: "state", data: 2 });
    expect(a.mock.calls).toEqual([[{ autorun: true }]]);
    expect(b.mock.calls).toEqual([[{ autorun: true }], [2]]);
  });

  it("once fires a single time", () => {
    const { transport, deliver } = loopback();
    const rt = new Runtime(transport);
    const fn = vi.fn();
    rt.once("app:startup", fn);
    deliver({ kind: "event", name: "app:startup", data: 1 });
    deliver({ kind: "event", name: "app:startup", data: 2 });
    expect(fn.mock.calls).toEqual([[1]]);
  });

  it("ignores malformed native messages", () => {
    const { transport, deliver } = loopback();
    const rt = new Runtime(transport);
    const fn = vi.fn();
    rt.on("x", fn);
    for (const raw of ["not json", null, 3, { kind: "event" }, { kind: "nope", name: "x" }]) deliver(raw);
    expect(fn).not.toHaveBeenCalled();
  });

  it("emits to the native side with an empty object by default", () => {
    const { transport, sent } = loopback();
    const rt = new Runtime(transport);
    rt.emit("app:frontend:ready");
    rt.emit("state:change:mode", 2);
    expect(sent).toEqual([
      { kind: "event", name: "app:frontend:ready", data: {} },
      { kind: "event", name: "state:change:mode", data: 2 },
    ]);
  });
});

describe("runtime calls", () => {
  it("matches replies to calls by id", async () => {
    const { transport, sent, deliver } = loopback();
    const rt = new Runtime(transport);
    const env = rt.environment();
    const open = rt.openURL("https://example.com/a b");
    expect(sent.map((m) => m.kind === "call" && m.method)).toEqual(["environment", "openURL"]);
    expect(sent[1]).toMatchObject({ args: { url: "https://example.com/a b" } });
    const [first, second] = sent as unknown as [{ id: number }, { id: number }];
    deliver({ kind: "reply", id: second.id, error: "no browser" });
    deliver({ kind: "reply", id: first.id, result: { platform: "linux", arch: "amd64" } });
    await expect(env).resolves.toEqual({ platform: "linux", arch: "amd64" });
    await expect(open).rejects.toBeInstanceOf(RuntimeError);
  });
});

describe("transports", () => {
  it("uses the shell's script-message handler when present", () => {
    const posted: string[] = [];
    window.webkit = { messageHandlers: { vusk: { postMessage: (m) => posted.push(m) } } };
    try {
      const rt = new Runtime(detectTransport());
      const fn = vi.fn();
      rt.on("focus", fn);
      rt.emit("app:frontend:ready");
      window.__vuskRuntimeReceive?.({ kind: "event", name: "focus", data: true });
      expect(posted.map((p) => JSON.parse(p))).toEqual([{ kind: "event", name: "app:frontend:ready", data: {} }]);
      expect(fn).toHaveBeenCalledWith(true);
    } finally {
      delete window.webkit;
    }
  });

  it("queues messages until the socket opens, and reopens a dropped socket", () => {
    vi.useFakeTimers();
    const sockets: FakeSocket[] = [];
    class FakeSocket {
      readyState: number = WebSocket.CONNECTING;
      sent: string[] = [];
      onopen: (() => void) | null = null;
      onclose: (() => void) | null = null;
      onmessage: ((e: { data: unknown }) => void) | null = null;
      constructor(readonly url: string) {
        sockets.push(this);
      }
      send(text: string) {
        this.sent.push(text);
      }
    }
    const t = webSocketTransport("ws://127.0.0.1:9/runtime/ws", (u) => new FakeSocket(u) as unknown as WebSocket);
    const received: unknown[] = [];
    t.receive((raw) => received.push(raw));
    t.send({ kind: "event", name: "a", data: 1 });
    const first = sockets[0] as FakeSocket;
    expect(first.sent).toEqual([]);
    first.readyState = WebSocket.OPEN;
    first.onopen?.();
    expect(first.sent).toEqual(['{"kind":"event","name":"a","data":1}']);
    first.onmessage?.({ data: "hello" });
    expect(received).toEqual(["hello"]);
    first.readyState = WebSocket.CLOSED;
    first.onclose?.();
    vi.advanceTimersByTime(300);
    expect(sockets).toHaveLength(2);
    vi.useRealTimers();
  });

  it("script transport serialises messages as JSON text", () => {
    const posted: string[] = [];
    scriptMessageTransport({ postMessage: (m) => posted.push(m) }).send({ kind: "call", id: 7, method: "environment", args: {} });
    expect(JSON.parse(posted[0] as string)).toEqual({ kind: "call", id: 7, method: "environment", args: {} });
  });
});
