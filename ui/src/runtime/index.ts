// The page's one door to the native side: named events with JSON values, the
// operating-system name and opening an address in the system browser. In the
// desktop window it speaks over the shell's script-message channel, in serve
// mode over a WebSocket; callers never know which.
import type { JSONValue } from "./protocol";
import { Runtime, type Environment as EnvironmentInfo, type Listener } from "./runtime";
import { detectTransport } from "./transport";

export type { EnvironmentInfo, JSONValue, Listener };
export { RuntimeError } from "./runtime";

let instance: Runtime | null = null;

function runtime(): Runtime {
  instance ??= new Runtime(detectTransport());
  return instance;
}

export const EventsOn = (name: string, listener: Listener) => runtime().on(name, listener);
export const EventsOnce = (name: string, listener: Listener) => runtime().once(name, listener);
export const EventsOff = (name: string) => runtime().off(name);
export const EventsEmit = (name: string, data?: JSONValue) => runtime().emit(name, data);
export const Environment = (): Promise<EnvironmentInfo> => runtime().environment();
export const BrowserOpenURL = (url: string) => runtime().openURL(url);
