// The page's message catalogue: the same three files the native menus use.
import i18next, { type i18n } from "i18next";
import { initReactI18next } from "react-i18next";
import en from "../../../langs/en.json";
import ja from "../../../langs/ja.json";
import ko from "../../../langs/ko.json";

export const LANGUAGES = ["en", "ja", "ko"] as const;
export type Language = (typeof LANGUAGES)[number];

/** "ja-JP" → "ja"; an unknown or missing tag → "en". */
export function baseLanguage(tag: string | null | undefined): Language {
  const base = (tag ?? "").split(/[-_]/)[0]?.toLowerCase() ?? "";
  return (LANGUAGES as readonly string[]).includes(base) ? (base as Language) : "en";
}

/** The local-storage override wins over the web view's language. */
export function chooseLanguage(storage: Pick<Storage, "getItem">, navigatorLanguage: string): Language {
  return baseLanguage(storage.getItem("locale-overwrite") ?? navigatorLanguage);
}

export async function createI18n(language: Language): Promise<i18n> {
  const instance = i18next.createInstance();
  await instance.use(initReactI18next).init({
    lng: language,
    fallbackLng: "en",
    resources: {
      en: { translation: en },
      ja: { translation: ja },
      ko: { translation: ko },
    },
    // Keys are flat dotted names; placeholders are single braces: "{date}".
    keySeparator: false,
    nsSeparator: false,
    interpolation: { prefix: "{", suffix: "}", escapeValue: false },
    returnNull: false,
  });
  return instance;
}
