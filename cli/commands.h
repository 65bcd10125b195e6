#pragma once
// kestro-cli's sub-commands. Each command is one entry of the table in commands.cpp.
#include <QString>
#include <QStringList>
#include <functional>
#include <qcoro/qcorotask.h>

namespace kestro::cli {

// Exit codes.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kBusy = 3;

// Thrown by a command's helper once it has said why the command cannot go on: the run ends
// with `code` and nothing more is printed.
struct Said {
  int code = kFailed;
};

struct Command {
  QString name;
  QString args;     // argument synopsis for the usage text
  QString summary;  // one line for --help
  bool changesState;  // needs the one-writer lock
  std::function<QCoro::Task<int>(const QStringList& args)> run;
};

const std::vector<Command>& commands();
// The table entry of a command (it must exist).
const Command& command(const QString& name);

// Output helpers: stdout for results, stderr for problems.
void out(const QString& text);
void err(const QString& text);

// A usage error for one command: prints it with the command's synopsis, returns kUsage.
int usageError(const Command& cmd, const QString& problem);

// Takes the one-writer lock for a command that changes state; false after saying who holds it.
bool lockFor(const QString& name);

// The language of this run's texts given with --lang (applied over the stored choice).
void setLangOverride(const QString& code);
// Applies the stored language, then the --lang choice of this run.
QCoro::Task<> loadTexts();
// The same with a stored choice read by the caller (without opening the preference store).
void useTexts(const QString& stored);

QString helpText();

}  // namespace kestro::cli
