/*
 * Carries out the register, send, consent and documents commands and starts the tool as a whole.
 * RunCommandLine parses the arguments and hands them to Run, which deals with version, help and
 * the endpoint directory, then calls the command's function through its CommandSpec. The functions
 * here check their input first where they have any, make one AnalyticsSession with MakeSession and
 * call the library through it. Results go to out, while failures reach err through UsageError,
 * Refused or ReportRegistrationFailure. Sending runs from a LineReader through an EventSender,
 * whose counts go into the last line and the exit status.
 */
#include "cli/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "cli/input_file.h"
#include "cli/interrupt.h"
#include "cli/json_output.h"
#include "cli/line_reader.h"
#include "cli/permissions.h"
#include "cli/platform.h"
#include "cli/progress.h"
#include "cli/results.h"
#include "cli/schema.h"
#include "cli/send.h"
#include "cli/service_probe.h"
#include "cli/text.h"
#include "protocol/markers.h"
#include "rpc/endpoint.h"
#include "text/utf8.h"
#include "zelvo/analytics/Consent.h"
#include "zelvo/analytics/Session.h"

#ifndef ZELVO_CLI_VERSION
// The fallback when the build defines no version. It is what --version prints and also the default
// for --app-version.
#define ZELVO_CLI_VERSION "0.0.0"
#endif

namespace Zelvo {
namespace Cli {

namespace Results = Zelvo::Analytics::Emitters;

namespace {

// The upper limit for --batch-size; RunSend quotes it in its usage message, so the two stay in
// step.
constexpr std::uint64_t kMaxBatchSize = 100000;

// "zelvo-analytics: COMMAND: TEXT"
std::ostream& Complain(std::ostream& err, const Invocation& inv) {
  err << "zelvo-analytics: " << inv.command << ": ";
  // The stream is handed back so that the caller can add the text and end the line itself.
  return err;
}

// Returns the exit status as well as writing the message, so that a command can end with "return
// UsageError(...)". MakeSession ignores the value and returns null instead.
int UsageError(std::ostream& err, const Invocation& inv, const std::string& text) {
  Complain(err, inv) << text << "\n";
  err << "Try 'zelvo-analytics " << inv.command << " --help'.\n";
  return kExitUsage;
}

// The address the library tries for the service, as this run of the tool sees it.
std::string ServiceAddress() {
  return Parlen::Wire::EndpointAddress(
      Zelvo::Text::EncodeUtf8Replacing(Analytics::Protocol::kEndpointName));
}

// A failed operation of session, with the RPC client's reason when the library's result is
// GenericError.
int Refused(std::ostream& err, const Invocation& inv, AnalyticsResult result, ResultSource source,
            const AnalyticsSession& session) {
  Complain(err, inv) << ResultName(result) << ": " << ExplainFailure(result, source, session)
                     << "\n";
  // These are the results where the address may explain the failure. ServiceUnavailable from a
  // consent call adds the "endpoint tried" line; the same result from kEventCheck does not.
  const bool unreached = result == Results::ServiceUnavailable || result == Results::AccessDenied ||
                         result == Results::GenericError;
  if (source != ResultSource::kEventCheck && unreached) {
    err << "  endpoint tried: " << Printable(ServiceAddress()) << "\n";
  }
  return kExitFailure;
}

// The session of one run of the tool, from the global options.
std::unique_ptr<AnalyticsSession> MakeSession(const Invocation& inv, std::ostream& err) {
  // The result is null on failure, with the reason already written to err, so callers only return
  // kExitUsage and add no message of their own.
  const std::string app = inv.Get("app", kDefaultAppName);
  const std::string version = inv.Get("app-version", ZELVO_CLI_VERSION);
  std::wstring wideApp, wideVersion, userId;
  // The session takes wide strings, so the three options are decoded first; one that is not UTF-8
  // stops the command before a session exists.
  if (!Zelvo::Text::DecodeUtf8(app, &wideApp) || !Zelvo::Text::DecodeUtf8(version, &wideVersion) ||
      !Zelvo::Text::DecodeUtf8(inv.Get("user-id"), &userId)) {
    UsageError(err, inv, "--app, --app-version and --user-id must be UTF-8 text");
    return nullptr;
  }
  try {
    return std::make_unique<AnalyticsSession>(wideApp, wideVersion, userId, L"");
  } catch (const char* message) {
    // A thrown string literal is no std::exception and needs this handler of its own. Its text is
    // treated as a complaint about the options, hence the usage hint.
    UsageError(err, inv, message);
  } catch (const std::exception& e) {
    Complain(err, inv) << "cannot start a session: " << e.what() << "\n";
  }
  return nullptr;
}

std::string Describe(const JsonDataClass& dataClass) {
  // With id boot, version 2 and one field this gives "boot" version "2" (1 field), the quotes
  // included; with three fields it ends in (3 fields).
  return "\"" + Zelvo::Text::EncodeUtf8Replacing(dataClass.id) + "\" version \"" +
         Zelvo::Text::EncodeUtf8Replacing(dataClass.version) + "\" (" +
         std::to_string(dataClass.fields.size()) + " field" +
         (dataClass.fields.size() == 1 ? "" : "s") + ")";
}

// A refused registration. The library says GenericError whatever the service's reason; the
// service itself is asked for it, and the tool's own hints are the fallback.
void ReportRegistrationFailure(std::ostream& err, const Invocation& inv, AnalyticsResult result,
                               const AnalyticsSession& session, const JsonDataClass& dataClass) {
  if (result == Results::GenericError) {
    // Asks under the application name that the session holds. An empty answer falls through to the
    // general report below.
    if (auto refusal = AskWhyRegistrationIsRefused(session.GetAppSession().appName, dataClass)) {
      Complain(err, inv) << Printable(refusal->name) << ": "
                         << ExplainResult(refusal->result, ResultSource::kService) << "\n";
      if (!refusal->message.empty()) {
        err << "  the service says: " << Printable(refusal->message) << "\n";
      }
      // The service's own reason is enough: the endpoint line and the hints would only be guesses
      // beside it.
      return;
    }
  }
  // The exit status from Refused is dropped here; the callers choose their own.
  Refused(err, inv, result, ResultSource::kRegistration, session);
  if (result != Results::GenericError) return;
  for (const std::string& hint : RegistrationHints(dataClass)) err << "  hint: " << hint << "\n";
}

// Lines of a regular file, for the progress bar; 0 when unknown (a pipe, a terminal).
std::uint64_t CountLines(const std::string& path) {
  struct stat info {};
  // Only a regular file can be read twice. Counting a pipe would use up the lines that are to be
  // sent.
  if (path.empty() || path == "-" || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return 0;
  }
  std::ifstream file(path, std::ios::binary);
  std::uint64_t lines = 0;
  // Starting with a newline makes an empty file count as 0 lines.
  char last = '\n';
  char buffer[1 << 16];
  // The last, short block makes read fail but still leaves bytes in gcount, so both are tested.
  // The read after it gives 0 bytes and ends the loop; within the loop n is therefore at least 1.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    const std::streamsize n = file.gcount();
    for (std::streamsize i = 0; i < n; ++i) lines += buffer[i] == '\n';
    last = buffer[n - 1];
  }
  // A last line without a newline counts too: "a\nb" has one newline and ends in b, which makes 2,
  // and "a\nb\n" also makes 2.
  return lines + (last != '\n');
}

void PrintRow(std::ostream& out, const std::string& key, const std::string& value,
              std::size_t indent = 0) {
  std::string left = std::string(indent, ' ') + key;
  // Short keys are padded so that the values line up: country_code has 12 characters and gets 12
  // spaces, then one more before the value. A key longer than 24 is not cut.
  if (left.size() < 24) left.resize(24, ' ');
  out << left << " " << value << "\n";
}

// Sends the input's lines; a Ctrl-C ends the reading, and what is queued is not sent. True
// when the user interrupted.
bool SendLines(const Invocation& inv, LineReader& input, const std::string& inputName,
               EventSender* sender, Progress* progress, std::ostream& err) {
  std::string line;
  std::size_t lineNumber = 0;
  bool more = true;
  // Lives as long as this function, so it covers the reading and the final Finish or Abandon.
  const InterruptGuard interruptGuard;
  while (input.Next(&line)) {
    ++lineNumber;
    if (!sender->AddLine(lineNumber, line)) break;
    progress->Update(lineNumber);
  }
  // Asked once and kept, so that the choice below, the message and the returned value agree even
  // if Ctrl-C comes later.
  const bool interrupted = InterruptGuard::Interrupted();
  if (interrupted) {
    // Finish would still send the queued events, so an interrupted run must take this branch
    // first.
    sender->Abandon();
    more = false;
  } else if (!sender->Stopped()) {
    sender->Finish();
    more = false;
  } else {
    // Tries for one more line only to learn whether any was left. When the sender stopped on the
    // very last line, nothing was skipped and the message below is not written.
    more = input.Next(&line);
  }
  // The bar has to go before the messages, or they would be written into its line.
  progress->Clear();
  if (interrupted) {
    err << inputName << ": interrupted after line " << lineNumber
        << "; what the service acknowledged is stored, the lines after it were not read\n";
  }
  if (input.Bad())
    Complain(err, inv) << inputName << ": read error after line " << lineNumber << "\n";
  if (sender->Stopped() && more) {
    err << inputName << ": sending stopped after line " << lineNumber
        << "; the lines after it were not read\n";
  }
  return interrupted;
}

// The last line of send (a JSON object with --json) and its exit status.
int ReportSend(const Invocation& inv, const std::string& inputName, const EventSender& sender,
               bool readError, bool interrupted, std::ostream& out) {
  const SendCounts& c = sender.Counts();
  // The JSON summary is written even when no events were read, so a script gets its object in each
  // case.
  if (inv.Has("json")) {
    out << SendSummaryJson(inputName, c, interrupted);
  } else if (c.events == 0) {
    out << inputName << ": no events\n";
  } else {
    out << inputName << ": " << c.events << " event" << (c.events == 1 ? "" : "s") << " read, "
        << c.accepted << " accepted by the service (" << c.batches << " batch"
        << (c.batches == 1 ? "" : "es") << "), " << c.refusedLocally << " refused by the library, "
        << c.refusedByService << " refused by the service";
    if (c.notSent != 0) out << ", " << c.notSent << " not sent";
    out << "\n";
  }
  // The order matters: an interrupt outranks a read error, and a read error outranks the empty
  // input that would otherwise count as success.
  if (interrupted) return kExitInterrupted;
  if (readError) return kExitFailure;
  if (c.events == 0) return kExitSuccess;
  // Success needs each event accepted: 5 read, 4 accepted and 1 refused by the library is a
  // failure, though 4 are stored.
  return c.accepted == c.events && !sender.Stopped() ? kExitSuccess : kExitFailure;
}

// Registering also makes the data class's version the one that the events carry.
bool RegisterBeforeSending(const Invocation& inv, AnalyticsSession* session,
                           JsonDataClass* dataClass, std::ostream& err) {
  // True means that sending may go on, not that the data class was registered.
  if (inv.Has("no-register")) return true;
  const AnalyticsResult result = session->RegisterDataClass(dataClass);
  if (result == Results::Success) return true;
  // Says first what was being tried; the reason follows as a second complaint.
  Complain(err, inv) << "registering " << Describe(*dataClass) << " failed; nothing sent\n";
  ReportRegistrationFailure(err, inv, result, *session, *dataClass);
  return false;
}

}  // namespace

int RunRegister(const Invocation& inv, std::ostream& out, std::ostream& err) {
  JsonDataClass dataClass;
  std::string error;
  // The data class comes before the session, so a bad file is a usage error and nothing is
  // registered. The index is not checked here: the command needs at least one argument.
  if (!LoadDataClass(inv.arguments[0], &dataClass, &error)) return UsageError(err, inv, error);
  std::unique_ptr<AnalyticsSession> session = MakeSession(inv, err);
  if (!session) return kExitUsage;

  const AnalyticsResult result = session->RegisterDataClass(&dataClass);
  if (result != Results::Success) {
    ReportRegistrationFailure(err, inv, result, *session, dataClass);
    return kExitFailure;
  }
  out << "Registered data class " << Describe(dataClass) << " for application \""
      << inv.Get("app", kDefaultAppName) << "\": Success\n";
  return kExitSuccess;
}

int RunSend(const Invocation& inv, std::ostream& out, std::ostream& err) {
  JsonDataClass dataClass;
  std::string error;
  // The data class, the batch size and the input are checked before the registration below, so a
  // mistyped path or number does not leave a data class registered with nothing sent.
  if (!LoadDataClass(inv.arguments[0], &dataClass, &error)) return UsageError(err, inv, error);
  std::uint64_t batchSize = 100;
  if (inv.Has("batch-size")) {
    // An empty result covers what is not a number as well as what is outside 1 to 100000. Without
    // the option the size stays 100.
    auto parsed = ParseCount(inv.Get("batch-size"), kMaxBatchSize);
    if (!parsed) {
      return UsageError(err, inv,
                        "--batch-size must be a number from 1 to " + std::to_string(kMaxBatchSize));
    }
    batchSize = *parsed;
  }

  const std::string path = inv.arguments.size() > 1 ? inv.arguments[1] : "-";
  const bool fromStdin = path == "-";
  // Standard input is descriptor 0, so the test for a negative value below catches only a failed
  // open, which has filled error.
  const int fd = fromStdin ? STDIN_FILENO : OpenInputDescriptor(path, &error);
  if (fd < 0) return UsageError(err, inv, error);
  // Closes the file on each return below but leaves standard input open. It is declared before the
  // LineReader, so it is destroyed after it and the reader never outlives its descriptor.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd != STDIN_FILENO) ::close(fd);
    }
  } closer{fd};
  LineReader input(fd);
  const std::string inputName = fromStdin ? "stdin" : path;

  std::unique_ptr<AnalyticsSession> session = MakeSession(inv, err);
  if (!session) return kExitUsage;
  if (!RegisterBeforeSending(inv, session.get(), &dataClass, err)) return kExitFailure;

  const bool showProgress = !inv.Has("no-progress") && ErrorIsConsole();
  // The empty path for standard input gives a total of 0, which means unknown. For a file,
  // CountLines opens the path a second time, so the reader's position does not move.
  Progress progress(stderr, showProgress, CountLines(fromStdin ? std::string() : path));
  // The bar is drawn on the C stream stderr and messages go through err, so this callback wipes
  // the bar and flushes err to keep the two in order. It refers to progress, which must be
  // declared before the sender to outlive it.
  EventSender sender(session.get(), &dataClass, inputName, batchSize, &err, [&progress, &err] {
    progress.Clear();
    err.flush();
  });
  const bool interrupted = SendLines(inv, input, inputName, &sender, &progress, err);
  // Bad is asked only now, after SendLines has finished reading.
  return ReportSend(inv, inputName, sender, input.Bad(), interrupted, out);
}

int RunConsentGet(const Invocation& inv, std::ostream& out, std::ostream& err) {
  std::unique_ptr<AnalyticsSession> session = MakeSession(inv, err);
  if (!session) return kExitUsage;
  ConsentObject consent;
  const AnalyticsResult result = session->GetConsent(&consent);
  if (result != Results::Success)
    return Refused(err, inv, result, ResultSource::kService, *session);
  // The JSON form replaces the rows; the two are never mixed on out.
  if (inv.Has("json")) {
    out << ConsentJson(consent);
    return kExitSuccess;
  }
  PrintRow(out, "device_serial_number", Printable(consent.deviceSerialNumber));
  PrintRow(out, "timestamp", Printable(consent.timestamp));
  PrintRow(out, "country_code", Printable(consent.countryCode));
  PrintRow(out, "process_data", consent.processData ? "true" : "false");
  PrintRow(out, "managed", consent.managed ? "true" : "false");
  PrintRow(out, "tenant", Printable(consent.tenant));
  PrintRow(out, "consent_source", Printable(consent.consentSource));
  // A heading without a value, so PrintRow is not used; the rows that belong to it are indented by
  // 2.
  out << "privacy_documents\n";
  PrintRow(out, "privacyurl", Printable(consent.privacyDocuments.privacyUrl), 2);
  PrintRow(out, "warrantyurl", Printable(consent.privacyDocuments.warrantyUrl), 2);
  PrintRow(out, "telemetryurl", Printable(consent.privacyDocuments.telemetryUrl), 2);
  out << "processing_permissions\n";
  const ProcessingPermissions& p = consent.processingPermissions;
  PrintRow(out, "marketing", std::string(PermissionText(p.marketing)), 2);
  PrintRow(out, "support", std::string(PermissionText(p.support)), 2);
  PrintRow(out, "product_enhancement", std::string(PermissionText(p.productEnhancement)), 2);
  return kExitSuccess;
}

int RunConsentSet(const Invocation& inv, std::ostream& out, std::ostream& err) {
  PermissionChanges changes;
  std::string error;
  if (!ParsePermissionChanges(inv.arguments, &changes, &error)) return UsageError(err, inv, error);
  std::unique_ptr<AnalyticsSession> session = MakeSession(inv, err);
  if (!session) return kExitUsage;

  ProcessingPermissions permissions;
  // SetConsent takes the whole set. If only marketing is named, support and product enhancement
  // are read from the service first and written back as they were; if all are named, no read is
  // needed.
  if (!changes.NamesAll()) {
    // The permissions not named keep what the service holds.
    ConsentObject current;
    const AnalyticsResult result = session->GetConsent(&current);
    if (result != Results::Success) {
      Complain(err, inv) << "reading the current permissions failed\n";
      return Refused(err, inv, result, ResultSource::kService, *session);
    }
    permissions = current.processingPermissions;
  }
  // Has to follow the read, which would otherwise overwrite the changes the user asked for.
  changes.ApplyTo(&permissions);
  const AnalyticsResult result = session->SetConsent(permissions);
  if (result != Results::Success)
    return Refused(err, inv, result, ResultSource::kService, *session);
  out << "Processing permissions set: " << DescribePermissions(permissions) << "\n";
  return kExitSuccess;
}

int RunDocuments(const Invocation& inv, std::ostream& out, std::ostream& err) {
  std::unique_ptr<AnalyticsSession> session = MakeSession(inv, err);
  if (!session) return kExitUsage;
  PrivacyDocuments documents;
  const AnalyticsResult result = session->GetDocumentURLs(&documents);
  if (result != Results::Success)
    return Refused(err, inv, result, ResultSource::kService, *session);
  // The text form uses the same three keys as the privacy_documents rows of RunConsentGet, without
  // the indent.
  if (inv.Has("json")) {
    out << DocumentsJson(documents);
    return kExitSuccess;
  }
  PrintRow(out, "privacyurl", Printable(documents.privacyUrl));
  PrintRow(out, "warrantyurl", Printable(documents.warrantyUrl));
  PrintRow(out, "telemetryurl", Printable(documents.telemetryUrl));
  return kExitSuccess;
}

int Run(const Invocation& inv, std::ostream& out, std::ostream& err) {
  // Version and help come first, so they work without a usable endpoint directory or a known
  // command; with both given, version wins.
  if (inv.version) {
    out << "zelvo-analytics " << ZELVO_CLI_VERSION << "\n";
    return kExitSuccess;
  }
  if (inv.help) {
    out << HelpTextFor(inv.command, ZELVO_CLI_VERSION);
    return kExitSuccess;
  }
  // Set before the command runs, because the session and ServiceAddress depend on where the
  // endpoint is looked for.
  if (inv.Has("endpoint-dir")) {
    std::string error;
    if (!UseEndpointDirectory(inv.Get("endpoint-dir"), &error)) {
      err << "zelvo-analytics: " << error << "\n";
      return kExitUsage;
    }
  }
  if (const CommandSpec* command = FindCommand(inv.command)) return command->run(inv, out, err);
  err << "zelvo-analytics: unknown command '" << inv.command << "'\n";
  return kExitUsage;
}

int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const ParseResult parsed = ParseCommandLine(args);
  // The hint names no command, since a command line that could not be parsed may not hold one.
  if (!parsed.error.empty()) {
    err << "zelvo-analytics: " << parsed.error << "\n"
        << "Try 'zelvo-analytics --help'.\n";
    return kExitUsage;
  }
  return Run(parsed.invocation, out, err);
}

}  // namespace Cli
}  // namespace Zelvo
