import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { App } from "./App";
import { chooseLanguage, createI18n } from "./i18n";
import "./assets/flags";
import "./styles.css";

async function start() {
  const i18n = await createI18n(chooseLanguage(window.localStorage, navigator.language));
  const root = document.getElementById("app");
  if (!root) throw new Error("#app is missing");
  createRoot(root).render(
    <StrictMode>
      <I18nextProvider i18n={i18n}>
        <App />
      </I18nextProvider>
    </StrictMode>,
  );
}

void start();
