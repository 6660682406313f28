import { useEffect } from "react";
import { EventsEmit, EventsOn } from "./runtime";

/**
 * No visible content: registers the handlers of the native start-up and
 * shut-down events, then tells the native side that the page is ready.
 */
export function Lifecycle() {
  useEffect(() => {
    const offStartup = EventsOn("app:startup", () => {});
    const offShutdown = EventsOn("app:shutdown", () => {
      EventsEmit("app:frontend:shutdown", {});
    });
    EventsEmit("app:frontend:ready", {});
    return () => {
      offStartup();
      offShutdown();
    };
  }, []);
  return null;
}
