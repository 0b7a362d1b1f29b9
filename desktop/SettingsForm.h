// The settings window: allowed and blocked sites, the outbound proxy, the certificate authority and the
// extra names of the server certificate, and the size of the print jobs watcher. Every button writes its
// change at once; there is no overall OK. A write that fails shows the file error and leaves the window
// as it was before the click.
#pragma once

#include <QDialog>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QSpinBox;
class QTabWidget;

namespace velm {

class SettingsForm final : public QDialog {
 public:
  // Creates the files "allow_list", "block_list" and "san" when missing and reads them and the settings
  // once. defaultThreads gives the watcher size shown when the setting is empty (processors when empty).
  // Deletes itself when closed. GUI thread.
  explicit SettingsForm(std::function<int()> defaultThreads = {}, QWidget* parent = nullptr);

  // Set by the watcher size's Apply; read by the tray after the window closed.
  bool ResetPrintJobsWatcher() const { return resetPrintJobsWatcher_; }

  // The list entry for the text typed into the site box: a site pattern as the lists hold them (host,
  // host:port, host:*, *.domain, *.domain:port, *.domain:*) is kept as typed, else the text is read as a web
  // address and gives its host and explicit port. Empty when the text is neither.
  static std::string SiteEntry(const std::string& text);

 private:
  QWidget* SitesTab();
  QWidget* ProxyTab();
  QWidget* CertificateTab();
  QWidget* AdvancedTab();
  QListWidget* VisibleSiteList() const;
  std::filesystem::path VisibleSiteFile() const;
  void UpdateSitesLabel();

  void AddSite();
  void DeleteSites();
  void ClearSites();
  void ApplyProxy();
  void ClearProxy();
  void OpenPfx();
  void ApplyCertificateAuthority();
  void AddSan();
  void DeleteSans();
  void ClearSans();
  void GenerateServerCertificate();
  void OpenServerCertificate();
  void ApplyWatcherSize();

  // Writes list's lines to file; on failure shows the error, restores list from before and returns false.
  bool SaveList(QListWidget* list, const std::filesystem::path& file, const QStringList& before);
  // Runs fn; an exception is shown in a message box and the window stays usable.
  bool Guard(const std::function<void()>& fn);
  void Inform(const std::string& text);

  QTabWidget* tabs_ = nullptr;
  QTabWidget* siteTabs_ = nullptr;
  QLabel* sitesLabel_ = nullptr;
  QListWidget* allowed_ = nullptr;
  QListWidget* blocked_ = nullptr;
  QLineEdit* url_ = nullptr;
  QLineEdit* proxyHost_ = nullptr;
  QLineEdit* proxyPort_ = nullptr;
  QComboBox* proxyAuth_ = nullptr;
  QLineEdit* proxyUser_ = nullptr;
  QLineEdit* proxyPass_ = nullptr;
  QGroupBox* caGroup_ = nullptr;
  QLineEdit* pfxPath_ = nullptr;
  QLineEdit* pfxPassword_ = nullptr;
  QListWidget* sans_ = nullptr;
  QLineEdit* san_ = nullptr;
  QSpinBox* threads_ = nullptr;
  std::filesystem::path allowFile_, blockFile_, sanFile_;
  bool resetPrintJobsWatcher_ = false;
};

}  // namespace velm
