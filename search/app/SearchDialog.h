#pragma once
// The search program's main dialog.
#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "search/core/LocationTree.h"
#include "search/core/PrinterJobs.h"
#include "search/core/SearchModel.h"

class QMenu;

namespace quorvel::search {

class RegionDialog;

class SearchDialog : public QDialog {
    Q_OBJECT
public:
    SearchDialog(LocationState& state, SearchUi& ui, SearchEnvironment env = SearchEnvironment::system());
    ~SearchDialog() override;

    // The opening steps that need the window (OU rules, first list).
    void initDialog();

    SearchModel& model() { return model_; }
    QTreeWidget* list() const { return list_; }
    RegionDialog* regionDialog() const { return region_; }
    QLineEdit* nameEdit() const { return name_; }
    QLineEdit* statusLine() const { return status_; }
    QLineEdit* regionEdit() const { return regionEdit_; }
    QPushButton* installButton() const { return install_; }
    QPushButton* uninstallButton() const { return uninstall_; }
    QPushButton* searchButton() const { return search_; }
    // The About item; null when string 101 is empty.
    QAction* aboutAction() const { return about_; }
    // The menu the list's context menu would show.
    std::vector<MenuItem> contextMenuItems() const { return model_.contextMenu(); }
    // A context menu item's text with the shortcut of its command (Alt+D,
    // Alt+I, Alt+P, Alt+U) shown beside it.
    static QString menuItemText(const MenuItem& item);
    // The list's context menu as it would show now, its items with their
    // access keys (each action's data is its command); null without items.
    std::unique_ptr<QMenu> contextMenu();
    int runningJobs() const { return runningJobs_.load(); }

    // Pause between job starts, timing of each job.
    std::chrono::milliseconds jobStagger{1000};
    JobTiming jobTiming;

public slots:
    void onSearch();
    void onReset();
    void onRegion();
    void onInstall();
    void onUninstall();
    void onInstallAll();
    void onUninstallAll();
    void onSetDefaultPrinter();
    void onProperties();
    void onContextMenu();
    void comeToFront();
    // The About box, modal.
    void onAbout();

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void startPrinterJob(int mode);
    // Starts a detached thread; when none can be started, "Thread create
    // error" and exit code 1.
    void startOrExit(std::function<void()> body);
    void refresh();
    void syncSelection();
    void runCommand(uint32_t command);
    void shareKeys();

    LocationState& state_;
    SearchUi& ui_;
    SearchModel model_;
    LocationTree tree_;
    RegionDialog* region_ = nullptr;
    QLineEdit *name_, *regionEdit_, *location_, *modelEdit_, *status_;
    QPushButton *regionButton_, *search_, *reset_, *install_, *uninstall_;
    QCheckBox *colour_, *duplex_;
    QTreeWidget* list_;
    QAction* about_ = nullptr;
    QShortcut *installKey_ = nullptr, *uninstallKey_ = nullptr;
    bool refreshing_ = false;
    std::atomic<int> runningJobs_{0};
};

}  // namespace quorvel::search
