import type { PageMessage } from "./protocol";

/** Carries messages between the page and the native side. */
export interface Transport {
  send(message: PageMessage): void;
  /** Registers the one receiver of native messages (raw JSON text or object). */
  receive(handler: (raw: unknown) => void): void;
}

interface ScriptMessageHandler {
  postMessage(message: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ScriptMessageHandler | undefined> };
    /** Called by the desktop shell with each native message. */
    __vuskRuntimeReceive?: (raw: unknown) => void;
  }
}

/** The name of the desktop shell's script-message handler. */
export const SCRIPT_HANDLER = "vusk";

/** The path of serve mode's runtime WebSocket (same origin as the page). */
export const SOCKET_PATH = "/runtime/ws";

/** The desktop window: posts to the shell's handler, which calls back in. */
export function scriptMessageTransport(handler: ScriptMessageHandler): Transport {
  return {
    send: (message) => handler.postMessage(JSON.stringify(message)),
    receive: (onRaw) => {
      window.__vuskRuntimeReceive = onRaw;
    },
  };
}

/**
 * Serve mode in a browser: one WebSocket to the page's own origin (the
 * session cookie authenticates it). Messages sent before the socket opens are
 * queued; a dropped socket is reopened with a growing delay.
 */
export function webSocketTransport(url: string, open = (u: string) => new WebSocket(u)): Transport {
  let socket: WebSocket | null = null;
  let onRaw: (raw: unknown) => void = () => {};
  let delay = 250;
  const queue: string[] = [];

  const connect = () => {
    const ws = open(url);
    socket = ws;
    ws.onopen = () => {
      delay = 250;
      while (queue.length > 0 && ws.readyState === WebSocket.OPEN) ws.send(queue.shift() as string);
    };
    ws.onmessage = (e: MessageEvent) => onRaw(e.data);
    ws.onclose = () => {
      socket = null;
      setTimeout(connect, delay);
      delay = Math.min(delay * 2, 5000);
    };
  };
  connect();

  return {
    send: (message) => {
      const text = JSON.stringify(message);
      if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
      else queue.push(text);
    },
    receive: (handler) => {
      onRaw = handler;
    },
  };
}

/** Picks the desktop channel when the shell offers it, else serve mode's socket. */
export function detectTransport(): Transport {
  const handler = window.webkit?.messageHandlers?.[SCRIPT_HANDLER];
  if (handler) return scriptMessageTransport(handler);
  const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
  return webSocketTransport(`${scheme}//${window.location.host}${SOCKET_PATH}`);
}
