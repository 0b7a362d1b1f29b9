/*
 * Builds the settings dialog and writes what the user changes on its four tabs: the site and SAN
 * lists go to text files, everything else to TConfigManager. The constructor resolves the list
 * paths first, then the tab builders create the widgets and load the lists, and last the stored
 * settings fill the edits. List handlers change the widget first, and SaveList puts the earlier
 * lines back when the file cannot be written. Writes run inside Guard, which turns an exception
 * into a message box. Applying the watcher size only sets a flag and closes the dialog; whoever
 * opened it restarts the watcher.
 */
#include "desktop/SettingsForm.h"

#include <fcntl.h>
#include <unistd.h>

#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "certs/CertificateAuthority.h"
#include "certs/TrustStores.h"
#include "common/AtomicFile.h"
#include "common/HarUtils.h"
#include "config/ConfigManager.h"
#include "server/WhiteListForm.h"

namespace velm {
namespace {

// Reads the bytes as UTF-8; toStdString writes UTF-8 as well, so text with accents survives the
// way into an edit and back.
QString Q(const std::string& text) { return QString::fromStdString(text); }

// The lines of a list file with CR LF ends, replaced as a whole (a crash leaves the old or the new list,
// never half of one); readable by the user only, like the other files of the data directory.
void WriteLines(const std::filesystem::path& path, const QStringList& lines) {
  // The last line gets its CR LF too: the rows a.com and b.com become "a.com\r\nb.com\r\n", and an
  // empty list gives an empty file.
  std::string text;
  for (const QString& line : lines) text += line.toStdString() + "\r\n";
  try {
    ReplaceFileAtomically(path, text, 0600);
  } catch (const std::exception& e) {
    // Guard shows the user nothing but what(), so the prefix is what tells them that a write
    // failed.
    throw std::runtime_error(std::string("Unable to write ") + e.what());
  }
}

// Adds one entry per line that LoadLinesFromFile returns, in that order; nothing is sorted or
// merged here.
QStringList LoadList(const std::filesystem::path& path) {
  QStringList lines;
  for (const std::string& line : LoadLinesFromFile(path)) lines << Q(line);
  return lines;
}

// The row texts from top to bottom. The result serves two ends: it is the content WriteLines
// saves, and the snapshot SaveList restores after a failure.
QStringList Lines(const QListWidget* list) {
  QStringList lines;
  for (int i = 0; i < list->count(); ++i) lines << list->item(i)->text();
  return lines;
}

// Replaces all rows by new items, so a selection in the list is lost.
void SetLines(QListWidget* list, const QStringList& lines) {
  list->clear();
  list->addItems(lines);
}

// Push buttons in a QDialog are auto-default, which lets Enter in an edit click one of them.
// Switching that off leaves Enter in the site box to its returnPressed handler alone.
QPushButton* Button(QWidget* parent, const char* name, const QString& caption) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setAutoDefault(false);
  return button;
}

// Returns the same pointer with its own type, so that a widget can be created, named and assigned
// in one expression.
template <class W>
W* Named(W* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

// An empty value removes the key instead of storing an empty string; this is how emptying an edit
// and applying it unsets a setting.
void WriteOrDelete(const std::string& key, const QString& value) {
  if (value.isEmpty())
    TConfigManager::DeleteValue(key);
  else
    TConfigManager::WriteString(key, value.toStdString());
}

}  // namespace

// The order matters: SitesTab and CertificateTab read the list files while they are built, so the
// paths must be set before them, and the stored values can be filled in only once the builders
// have created the edits.
SettingsForm::SettingsForm(std::function<int()> defaultThreads, QWidget* parent) : QDialog(parent) {
  const Branding& brand = GetBranding();
  // The dialog frees itself on close, so a plain pointer kept by the opener would dangle
  // afterwards.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(Q(brand.ProductName + " - Settings"));
  setWindowIcon(QIcon(QStringLiteral(":/velm/app.svg")));
  // CustomizeWindowHint turns off the default title bar buttons; only the hints named here apply,
  // which leaves the title and the close box.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::WindowStaysOnTopHint);
  setFixedSize(615, 447);

  const std::filesystem::path data = GetUserDataDir();
  CreatePrivateDirectories(data);
  allowFile_ = AllowListPath();
  blockFile_ = BlockListPath();
  sanFile_ = GetSANListPath();

  tabs_ = Named(new QTabWidget(this), "tabSettings");
  tabs_->addTab(SitesTab(), QStringLiteral("Sites Manager"));
  tabs_->addTab(ProxyTab(), QStringLiteral("Proxy"));
  tabs_->addTab(CertificateTab(), QStringLiteral("Security Certificate"));
  tabs_->addTab(AdvancedTab(), QStringLiteral("Advanced Options"));
  // The indexes follow the order of the addTab calls above; a tab inserted between them shifts the
  // names.
  tabs_->widget(0)->setObjectName(QStringLiteral("TabSheet1"));
  tabs_->widget(1)->setObjectName(QStringLiteral("TabSheet2"));
  tabs_->widget(2)->setObjectName(QStringLiteral("TabSheet3"));
  tabs_->widget(3)->setObjectName(QStringLiteral("TabAdvancedOptions"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);

  // The settings, read once: later changes made elsewhere are overwritten by this window's saves.
  proxyHost_->setText(Q(TConfigManager::ReadString("ProxyHost")));
  proxyPort_->setText(Q(TConfigManager::ReadString("ProxyPort")));
  proxyUser_->setText(Q(TConfigManager::ReadString("ProxyUser")));
  proxyPass_->setText(Q(TConfigManager::ReadString("ProxyPass")));
  // A stored value outside the list selects nothing; Apply then treats it as the empty item.
  proxyAuth_->setCurrentIndex(
      proxyAuth_->findText(Q(TConfigManager::ReadString("ProxyAuth")), Qt::MatchExactly));
  // With no stored value the empty first item is chosen explicitly, whatever findText made of an
  // empty string.
  if (TConfigManager::ReadString("ProxyAuth").empty()) proxyAuth_->setCurrentIndex(0);

  // Disabling the group disables the edits and buttons inside it, so the CA settings cannot be
  // changed here while the built-in vault is in use.
  caGroup_->setEnabled(!UsesBuiltInVault());
  pfxPath_->setText(Q(GetVaultFilePath().string()));
  // The user's own vault has a password of its own that nobody needs to see or type.
  if (!IsOwnVault(GetVaultFilePath())) {
    try {
      pfxPassword_->setText(Q(GetVaultPassword()));
    } catch (const std::exception&) {
      // No password configured anywhere: the edit stays empty, as it would for a new CA.
    }
  }

  // The stored text counts only when all of it is a number that fits an int. After Trim, " 8 "
  // gives 8; "8x" stops the parser before the end and "99999999999" is out of range, so both fall
  // back to defaultThreads, or to 1 when that function is empty.
  int threads = 0;
  const std::string configured = Trim(TConfigManager::ReadString("PrintJobsWatcherMaxThreads"));
  auto [ptr, ec] = std::from_chars(configured.data(), configured.data() + configured.size(), threads);
  if (configured.empty() || ec != std::errc() || ptr != configured.data() + configured.size())
    threads = defaultThreads ? defaultThreads() : 1;
  // The spin box limits the value to the range set in AdvancedTab: a stored 0 shows as 1 and 5000
  // as 1024.
  threads_->setValue(threads);

  tabs_->setCurrentIndex(0);
  siteTabs_->setCurrentIndex(0);
  // The first tab is already current, so setCurrentIndex above emits no currentChanged and the
  // label would stay blank without this call.
  UpdateSitesLabel();
}

// Needs allowFile_ and blockFile_ to be set. The two lists are created without a parent because
// addTab hands them to siteTabs_.
QWidget* SettingsForm::SitesTab() {
  auto* tab = new QWidget;
  sitesLabel_ = Named(new QLabel(tab), "Label1");
  siteTabs_ = Named(new QTabWidget(tab), "pageControl1");
  allowed_ = Named(new QListWidget, "allowedLst");
  blocked_ = Named(new QListWidget, "blockedLst");
  // Allows several rows to be marked, which DeleteSites then removes in one go.
  for (QListWidget* list : {allowed_, blocked_}) list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  SetLines(allowed_, LoadList(allowFile_));
  SetLines(blocked_, LoadList(blockFile_));
  siteTabs_->addTab(allowed_, QIcon(QStringLiteral(":/velm/online.svg")), QStringLiteral("Allowed"));
  siteTabs_->addTab(blocked_, QIcon(QStringLiteral(":/velm/offline.svg")), QStringLiteral("Blocked"));
  // Connected after both addTab calls, so the handler does not run while the tabs are being added.
  QObject::connect(siteTabs_, &QTabWidget::currentChanged, this, [this] { UpdateSitesLabel(); });

  url_ = Named(new QLineEdit(tab), "txtURL");
  url_->setPlaceholderText(QStringLiteral("https://www.example.com, example.com:8443 or *.example.com"));
  auto* add = Button(tab, "btnAdd", QStringLiteral("Add"));
  auto* remove = Button(tab, "deleteBtn", QStringLiteral("Delete"));
  auto* clear = Button(tab, "clearBtn", QStringLiteral("Clear all"));
  QObject::connect(add, &QPushButton::clicked, this, [this] { AddSite(); });
  QObject::connect(url_, &QLineEdit::returnPressed, this, [this] { AddSite(); });
  QObject::connect(remove, &QPushButton::clicked, this, [this] { DeleteSites(); });
  QObject::connect(clear, &QPushButton::clicked, this, [this] { ClearSites(); });

  auto* entry = new QHBoxLayout;
  entry->addWidget(url_, 1);
  entry->addWidget(add);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(remove);
  buttons->addWidget(clear);
  auto* layout = new QVBoxLayout(tab);
  layout->addWidget(sitesLabel_);
  layout->addWidget(siteTabs_, 1);
  layout->addLayout(entry);
  layout->addLayout(buttons);
  return tab;
}

// Creates the edits empty; the constructor fills them from the settings afterwards.
QWidget* SettingsForm::ProxyTab() {
  auto* tab = new QWidget;
  proxyHost_ = Named(new QLineEdit(tab), "txtProxyHost");
  proxyPort_ = Named(new QLineEdit(tab), "txtProxyPort");
  // The pattern also matches the empty text, so that the port can be removed again.
  proxyPort_->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), proxyPort_));
  proxyAuth_ = Named(new QComboBox(tab), "cboProxyAuth");
  // The captions are also the stored values: the constructor looks them up by exact text and
  // ApplyProxy writes them unchanged, so a renamed item no longer matches what was saved before.
  // The empty item must stay first, since index 0 means that no method is stored.
  proxyAuth_->addItems(
      {QString(), QStringLiteral("NTLM"), QStringLiteral("DIGEST"), QStringLiteral("BASIC")});
  proxyUser_ = Named(new QLineEdit(tab), "txtProxyUsername");
  proxyPass_ = Named(new QLineEdit(tab), "txtProxyPassword");
  proxyPass_->setEchoMode(QLineEdit::Password);
  auto* apply = Button(tab, "btnProxyApply", QStringLiteral("Apply"));
  auto* clear = Button(tab, "btnProxyClearAll", QStringLiteral("Clear all"));
  QObject::connect(apply, &QPushButton::clicked, this, [this] { ApplyProxy(); });
  QObject::connect(clear, &QPushButton::clicked, this, [this] { ClearProxy(); });

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Host"), proxyHost_);
  form->addRow(QStringLiteral("Port"), proxyPort_);
  form->addRow(QStringLiteral("Authetication"), proxyAuth_);
  form->addRow(QStringLiteral("Username"), proxyUser_);
  form->addRow(QStringLiteral("Password"), proxyPass_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(apply);
  buttons->addWidget(clear);
  auto* layout = new QVBoxLayout(tab);
  layout->addLayout(form);
  layout->addStretch();
  layout->addLayout(buttons);
  return tab;
}

// Puts three things on one tab that save differently: the CA edits wait for their Apply button,
// each change to the SAN list goes to its file at once, and the two buttons at the bottom act on
// the certificates themselves. Needs sanFile_ to be set.
QWidget* SettingsForm::CertificateTab() {
  auto* tab = new QWidget;
  caGroup_ = Named(new QGroupBox(QStringLiteral("Certificate Authority (CA)"), tab), "gbCA");
  pfxPath_ = Named(new QLineEdit(caGroup_), "txtPFXFilePath");
  // Blocks typing only; OpenPfx, the clear button and the constructor still set the text from
  // code.
  pfxPath_->setReadOnly(true);
  pfxPassword_ = Named(new QLineEdit(caGroup_), "txtPFXPassword");
  pfxPassword_->setEchoMode(QLineEdit::Password);
  auto* open = Button(caGroup_, "btnPFXOpen", QStringLiteral("Open..."));
  auto* apply = Button(caGroup_, "btnPFXApply", QStringLiteral("Apply"));
  auto* clear = Button(caGroup_, "btnPFXClearAll", QStringLiteral("Clear all"));
  QObject::connect(open, &QPushButton::clicked, this, [this] { OpenPfx(); });
  QObject::connect(apply, &QPushButton::clicked, this, [this] { ApplyCertificateAuthority(); });
  // Only empties the edits. Nothing stored changes until Apply, which then removes both keys;
  // ClearProxy, by contrast, saves at once.
  QObject::connect(clear, &QPushButton::clicked, this, [this] {
    pfxPath_->clear();
    pfxPassword_->clear();
  });
  auto* caForm = new QFormLayout;
  auto* pathRow = new QHBoxLayout;
  pathRow->addWidget(pfxPath_, 1);
  pathRow->addWidget(open);
  caForm->addRow(QStringLiteral("PFX File Path:"), pathRow);
  caForm->addRow(QStringLiteral("PFX Password:"), pfxPassword_);
  auto* caButtons = new QHBoxLayout;
  caButtons->addStretch();
  caButtons->addWidget(apply);
  caButtons->addWidget(clear);
  auto* caLayout = new QVBoxLayout(caGroup_);
  caLayout->addLayout(caForm);
  caLayout->addLayout(caButtons);

  auto* sanGroup =
      Named(new QGroupBox(QStringLiteral("Additional Subject Alternative Names (SAN)"), tab), "GroupBox2");
  sans_ = Named(new QListWidget(sanGroup), "lstSAN");
  sans_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  SetLines(sans_, LoadList(sanFile_));
  san_ = Named(new QLineEdit(sanGroup), "txtSAN");
  auto* add = Button(sanGroup, "btnAddSAN", QStringLiteral("Add"));
  auto* remove = Button(sanGroup, "btnDeleteSAN", QStringLiteral("Delete"));
  auto* clearSans = Button(sanGroup, "btnClearAllSAN", QStringLiteral("Clear all"));
  QObject::connect(add, &QPushButton::clicked, this, [this] { AddSan(); });
  QObject::connect(remove, &QPushButton::clicked, this, [this] { DeleteSans(); });
  QObject::connect(clearSans, &QPushButton::clicked, this, [this] { ClearSans(); });
  auto* sanEntry = new QHBoxLayout;
  sanEntry->addWidget(san_, 1);
  sanEntry->addWidget(add);
  sanEntry->addWidget(remove);
  sanEntry->addWidget(clearSans);
  auto* sanLayout = new QVBoxLayout(sanGroup);
  sanLayout->addWidget(sans_, 1);
  sanLayout->addLayout(sanEntry);

  auto* generate = Button(tab, "btnGenServerCert", QStringLiteral("Generate Server Certificate..."));
  auto* openCurrent =
      Button(tab, "btnOpenCurServerCert", QStringLiteral("Open Current Server Certificate..."));
  QObject::connect(generate, &QPushButton::clicked, this, [this] { GenerateServerCertificate(); });
  QObject::connect(openCurrent, &QPushButton::clicked, this, [this] { OpenServerCertificate(); });
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(generate);
  bottom->addStretch();
  bottom->addWidget(openCurrent);

  auto* layout = new QVBoxLayout(tab);
  layout->addWidget(caGroup_);
  layout->addWidget(sanGroup, 1);
  layout->addLayout(bottom);
  return tab;
}

// The spin box gets its value from the constructor, after this method has set its range.
QWidget* SettingsForm::AdvancedTab() {
  auto* tab = new QWidget;
  auto* group = Named(new QGroupBox(QStringLiteral("Print Jobs Watcher"), tab), "gbPrintJobsWatcher");
  auto* label = Named(new QLabel(QStringLiteral("Number of concurrent processes:"), group), "Label9");
  threads_ = Named(new QSpinBox(group), "sePrintJobsWatcherThreads");
  // Holds for typed values too, so ApplyWatcherSize can write the value without checking it.
  threads_->setRange(1, 1024);
  threads_->setAlignment(Qt::AlignCenter);
  auto* apply = Button(group, "btnPrintJobsThreadsApply", QStringLiteral("Apply"));
  QObject::connect(apply, &QPushButton::clicked, this, [this] { ApplyWatcherSize(); });
  auto* row = new QHBoxLayout(group);
  row->addWidget(label);
  row->addWidget(threads_);
  row->addWidget(apply);
  auto* layout = new QVBoxLayout(tab);
  layout->addWidget(group);
  layout->addStretch();
  return tab;
}

// Index 1 is the blocked list because SitesTab adds it second; any other index means the allowed
// list.
QListWidget* SettingsForm::VisibleSiteList() const {
  return siteTabs_->currentIndex() == 1 ? blocked_ : allowed_;
}

// Makes the same test as VisibleSiteList, and the two must agree: otherwise one list would be
// saved over the other's file. A change to the tab order has to be made in both and in
// UpdateSitesLabel.
std::filesystem::path SettingsForm::VisibleSiteFile() const {
  return siteTabs_->currentIndex() == 1 ? blockFile_ : allowFile_;
}

// Runs on each change of the inner tab and once from the constructor.
void SettingsForm::UpdateSitesLabel() {
  sitesLabel_->setText(siteTabs_->currentIndex() == 1
                           ? QStringLiteral("Banned Sites")
                           : QStringLiteral("Authorized Sites with permanent access"));
}

std::string SettingsForm::SiteEntry(const std::string& text) {
  const std::string typed = Trim(text);
  // Static, so the expression is built once for all calls. Group 1 is the leading wildcard, group
  // 3 the colon with the port, and group 4 the port alone, which is what the code below reads.
  static const QRegularExpression pattern(
      QStringLiteral("^(\\*\\.)?[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)*(:([0-9]{1,5}|\\*))?$"));
  const QRegularExpressionMatch match = pattern.match(Q(typed));
  if (match.hasMatch()) {
    // Empty when no port was typed. The pattern allows five digits at most, so toInt cannot
    // overflow and only 65536 to 99999 are left to refuse.
    const QString port = match.captured(4);
    if (port.isEmpty() || port == QLatin1String("*") || port.toInt() <= 65535) return typed;
    return {};
  }
  // Origins carry host names in lower case; the lists compare without regard to case anyway.
  return LowerAscii(SiteOfOrigin(typed));
}

// Returns true only when fn ran to its end; callers use that to decide between the success message
// and a restore. Guard itself undoes nothing, and it catches only exceptions derived from
// std::exception.
bool SettingsForm::Guard(const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    QMessageBox::critical(this, Q(GetBranding().ProductName), Q(e.what()));
    return false;
  }
}

// Modal: it returns once the user has closed the box, so code after the call runs with the message
// already read.
void SettingsForm::Inform(const std::string& text) {
  QMessageBox::information(this, Q(GetBranding().ProductName), Q(text));
}

// Expects list to hold the new rows already and before the rows from ahead of the change. The
// whole file is rewritten, not just the difference.
bool SettingsForm::SaveList(QListWidget* list, const std::filesystem::path& file, const QStringList& before) {
  if (Guard([&] { WriteLines(file, Lines(list)); })) return true;
  // Keeps the window equal to the file: if adding b.com to a list with a.com cannot be saved, the
  // list shows only a.com again.
  SetLines(list, before);
  return false;
}

// Adds to whichever list is visible, so the same entry can be allowed or blocked depending on the
// inner tab.
void SettingsForm::AddSite() {
  const std::string entry = SiteEntry(url_->text().toStdString());
  // Nothing has been touched yet, and the text stays in the box for the user to correct.
  if (entry.empty()) {
    QMessageBox::warning(this, Q(GetBranding().ProductName),
                         QStringLiteral("\"%1\" is not a web site address. Enter an address such as "
                                        "https://www.example.com, a host with an optional port, or a pattern "
                                        "such as *.example.com.")
                             .arg(url_->text()));
    return;
  }
  QListWidget* list = VisibleSiteList();
  // Has to be taken before addItem, or a failed save would restore the new row as well.
  const QStringList before = Lines(list);
  list->addItem(Q(entry));
  // The box is cleared only after a successful save, so a failed entry can be tried again without
  // retyping.
  if (SaveList(list, VisibleSiteFile(), before)) url_->clear();
}

void SettingsForm::DeleteSites() {
  QListWidget* list = VisibleSiteList();
  const QStringList before = Lines(list);
  // Deleting a QListWidgetItem also takes it out of its list. selectedItems returns a separate
  // list of pointers, so the loop is not disturbed by that. With nothing selected the file is
  // rewritten with the same rows.
  qDeleteAll(list->selectedItems());
  SaveList(list, VisibleSiteFile(), before);
}

// Empties only the visible list and its file, without asking first; the other list stays as it is.
void SettingsForm::ClearSites() {
  QListWidget* list = VisibleSiteList();
  const QStringList before = Lines(list);
  list->clear();
  SaveList(list, VisibleSiteFile(), before);
}

// All five writes share one Guard, so a failure shows a single message, ends the remaining writes
// and suppresses the success notice.
void SettingsForm::ApplyProxy() {
  const bool saved = Guard([this] {
    WriteOrDelete("ProxyHost", proxyHost_->text());
    WriteOrDelete("ProxyPort", proxyPort_->text());
    WriteOrDelete("ProxyUser", proxyUser_->text());
    WriteOrDelete("ProxyPass", proxyPass_->text());
    // No item (a stored value outside the list) counts as the empty item.
    WriteOrDelete("ProxyAuth", proxyAuth_->currentIndex() > 0 ? proxyAuth_->currentText() : QString());
  });
  if (saved) Inform("Proxy settings were saved!");
}

// Goes through ApplyProxy with everything empty, which deletes the five keys and shows the same
// notice as an ordinary save.
void SettingsForm::ClearProxy() {
  for (QLineEdit* edit : {proxyHost_, proxyPort_, proxyUser_, proxyPass_}) edit->clear();
  proxyAuth_->setCurrentIndex(0);
  ApplyProxy();
}

void SettingsForm::OpenPfx() {
  // The dialog only returns files that exist.
  const QString file = QFileDialog::getOpenFileName(this, QStringLiteral("Open"), QString(),
                                                    QStringLiteral("PFX file (*.pfx)"));
  // An empty name means the dialog was cancelled, and the path shown before stays. The choice is
  // stored only by Apply.
  if (!file.isEmpty() && std::filesystem::exists(file.toStdString())) pfxPath_->setText(file);
}

// Stores the two edits as they stand; an empty one removes its key.
void SettingsForm::ApplyCertificateAuthority() {
  const bool saved = Guard([this] {
    WriteOrDelete("VaultFilePath", pfxPath_->text());
    WriteOrDelete("VaultPassword", pfxPassword_->text());
  });
  if (saved) Inform("Certificate Authority (CA) settings were saved!");
}

void SettingsForm::AddSan() {
  const std::string name = Trim(san_->text().toStdString());
  // Only dotted IPv4 addresses and DNS names pass. The text is trimmed first, so blanks alone
  // count as empty.
  if (name.empty() || !(IsIPv4Address(name) || IsValidDnsName(name))) {
    QMessageBox::warning(
        this, Q(GetBranding().ProductName),
        QStringLiteral("\"%1\" is neither a host name nor an IPv4 address.").arg(san_->text()));
    return;
  }
  // Same sequence as in AddSite: snapshot, change, save, and clear the box only on success.
  const QStringList before = Lines(sans_);
  sans_->addItem(Q(name));
  if (SaveList(sans_, sanFile_, before)) san_->clear();
}

void SettingsForm::DeleteSans() {
  const QStringList before = Lines(sans_);
  // Works as in DeleteSites: deleting the items takes them out of the list before it is saved.
  qDeleteAll(sans_->selectedItems());
  SaveList(sans_, sanFile_, before);
}

void SettingsForm::ClearSans() {
  const QStringList before = Lines(sans_);
  sans_->clear();
  SaveList(sans_, sanFile_, before);
}

// InstallCertificates receives nothing from the window, so CA edits that were not applied have no
// effect on it. SAN changes are already in their file by then.
void SettingsForm::GenerateServerCertificate() {
  if (!Guard([] { InstallCertificates(); })) return;
  const std::string product = GetBranding().ProductName;
  Inform("The " + product +
         " certificates have been installed. Please restart any open browser window to apply the changes.");
}

void SettingsForm::OpenServerCertificate() {
  const std::filesystem::path file = GetServerCertificateCopyPath();
  // Tested first so that the user learns why nothing opens.
  if (!std::filesystem::exists(file)) {
    QMessageBox::warning(this, Q(GetBranding().ProductName),
                         Q("The server certificate " + file.string() + " does not exist yet."));
    return;
  }
  // The user's own request: the desktop's handler for certificates shows it.
  QDesktopServices::openUrl(QUrl::fromLocalFile(Q(file.string())));
}

// A failed write leaves the dialog open and the flag unset, so the watcher is not restarted for a
// value that was not stored.
void SettingsForm::ApplyWatcherSize() {
  if (!Guard([this] {
        TConfigManager::WriteString("PrintJobsWatcherMaxThreads", std::to_string(threads_->value()));
      }))
    return;
  Inform("Print Jobs Watcher settings were saved!");
  // Must come before close: closing emits finished, and the tray's handler reads the flag there.
  resetPrintJobsWatcher_ = true;
  close();
}

}  // namespace velm
