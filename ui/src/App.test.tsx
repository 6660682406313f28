import { render, screen } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { describe, expect, it } from "vitest";
import { App } from "./App";
import { FLAG_CODES, FlagNotFoundError, getFlag } from "./assets/flags";
import { createI18n } from "./i18n";

describe("frame", () => {
  it("draws the drag strip, a loading placeholder, and says it is ready", async () => {
    const posted: string[] = [];
    window.webkit = { messageHandlers: { vusk: { postMessage: (m) => posted.push(m) } } };
    const i18n = await createI18n("en");
    render(
      <I18nextProvider i18n={i18n}>
        <App />
      </I18nextProvider>,
    );
    expect(screen.getByTestId("drag-strip")).toBeTruthy();
    expect(screen.getByText("Loading...")).toBeTruthy();
    expect(posted.map((p) => JSON.parse(p).name)).toContain("app:frontend:ready");
    delete window.webkit;
  });
});

describe("flags", () => {
  it("has one image per region code", () => {
    expect(FLAG_CODES).toHaveLength(261);
    expect(FLAG_CODES).toContain("gb-wls");
    expect(getFlag("jp")).toMatch(/jp\.svg/);
  });

  it("fails for a code without an image", () => {
    expect(() => getFlag("zz")).toThrow(new FlagNotFoundError("Flag zz not found"));
  });
});
