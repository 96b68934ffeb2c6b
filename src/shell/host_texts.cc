/*
 * Chooses the messages about the WebView2 runtime by interface language, building a fresh set on
 * each call.
 */
#include "shell/webview_host.h"

namespace qorv::shell {

RuntimeTexts RuntimeTextsFor(std::string_view language) {
  // The match is exact and case-sensitive: "ru" gets the Russian texts, while "ru-RU" or "RU"
  // falls through to English.
  if (language == "ru") {
    return {
        .mustInstall = "Для работы Qorv VPN нужен компонент Microsoft Edge WebView2.",
        .mustUpdate = "Для работы Qorv VPN нужно обновить Microsoft Edge WebView2.",
        .titleMissing = "Не хватает компонентов",
        .notInstalled = "WebView2 не установлен",
        .titleError = "Ошибка",
        .openDownloadPage = "Открыть страницу загрузки WebView2?",
        .processCrashed = "Процесс WebView2 завершился с ошибкой.",
    };
  }
  // English also serves as the fallback, so an unknown or empty language still yields a full set.
  return {
      .mustInstall = "Qorv VPN needs the Microsoft Edge WebView2 Runtime.",
      .mustUpdate = "Qorv VPN needs a newer Microsoft Edge WebView2 Runtime.",
      .titleMissing = "Missing components",
      .notInstalled = "WebView2 is not installed",
      .titleError = "Error",
      .openDownloadPage = "Open the WebView2 download page?",
      .processCrashed = "The WebView2 process ended with an error.",
  };
}

}  // namespace qorv::shell
