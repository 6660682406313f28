import { describe, expect, it } from "vitest";
import { chooseLanguage, createI18n } from ".";

const storage = (value: string | null) => ({ getItem: () => value });

describe("language choice", () => {
  it.each([
    [null, "ja-JP", "ja"],
    [null, "ko", "ko"],
    [null, "fr", "en"],
    [null, "", "en"],
    ["ko-KR", "ja-JP", "ko"],
    ["de", "ja", "en"],
  ])("override %s, browser %s → %s", (override, browser, want) => {
    expect(chooseLanguage(storage(override), browser)).toBe(want);
  });
});

describe("catalogue", () => {
  it("falls back to English per key and shows unknown keys as themselves", async () => {
    const t = (await createI18n("ja")).t;
    expect(t("main.switch.disconnect")).toBe("未接続");
    expect(t("main.switch.disconnecting")).toBe("Disconnecting...");
    expect(t("no.such.key")).toBe("no.such.key");
  });

  it("fills single-brace placeholders", async () => {
    const t = (await createI18n("ko")).t;
    expect(t("traffic.count", { traffic: 12 })).toBe("잔여 월제공량 : 12 GB");
  });
});
