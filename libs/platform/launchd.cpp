/*
 * Builds the XML property list for a per-user launchd agent and runs launchctl in the foreground.
 * Every text placed in the plist passes through xml_escape; the log path is escaped once and used
 * for both the output and the error path.
 */
#include "platform/launchd.hpp"

#include <system_error>

#include <fmt/format.h>

namespace platform::launchd {

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Quotes are left as they are: every escaped text sits in element content, never in an
    // attribute.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

common::child::Exit launchctl(const std::vector<std::string>& args) {
  common::child::Command cmd;
  cmd.program = "launchctl";
  cmd.args = args;
  // In the foreground with the terminal, so it may ask and be interrupted.
  cmd.own_group = false;
  cmd.in = cmd.out = cmd.err = common::child::Stdio::Inherit;
  // Only a failure to start launchctl reaches the catch; the error code is kept and the message
  // names the program.
  try {
    // Blocks until launchctl ends and returns how it exited; a failing exit status is not an error
    // here.
    return common::child::spawn(cmd).wait();
  } catch (const std::system_error& e) {
    // The system's text alone does not say which program is missing.
    throw std::system_error(e.code(), "не запустить launchctl");
  }
}

std::string agent_plist(std::string_view label, const std::vector<std::string>& arguments, std::string_view log) {
  std::string args;
  for (const auto& a : arguments) args += fmt::format("<string>{}</string>", xml_escape(a));
  const std::string l = xml_escape(log);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key><string>{}</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>{}</array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>KeepAlive</key><true/>\n"
      "  <key>StandardOutPath</key><string>{}</string>\n"
      "  <key>StandardErrorPath</key><string>{}</string>\n"
      "</dict>\n"
      "</plist>\n",
      xml_escape(label), args, l, l);
}

}  // namespace platform::launchd
