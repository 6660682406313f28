import { useTranslation } from "react-i18next";
import appIcon from "./assets/appicon.png";
import { Lifecycle } from "./Lifecycle";

/** The window frame: drag strip above, the page below. */
export function App() {
  const { t } = useTranslation();
  return (
    <div className="frame">
      <div className="drag-strip" data-testid="drag-strip" />
      <main className="page">
        <div className="placeholder">
          <img src={appIcon} alt="VUSK" />
          <div className="spinner" role="progressbar" />
          <span>{t("loading.text")}</span>
        </div>
      </main>
      <Lifecycle />
    </div>
  );
}
