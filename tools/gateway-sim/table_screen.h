// The --table output of gateway-sim: keeps a TableModel up to date with the server's events and
// redraws it in place on a terminal (a few times a second at most, and only after a change), or
// prints it whole, without escape codes, anywhere else: only when what it shows has changed
// (TableContent), and at most once a second.
//
//   TableScreen screen(server, {.title = "gateway-sim on 127.0.0.1:9090", .terminal = true});
//   std::jthread drawer([&] { screen.Run(); });   // returns once the server has stopped
//   screen.Note("step 3/24 thing 1: ok  ack #2 SUCCESS");
#pragma once

#include <mutex>
#include <string>

#include "tools/gateway-sim/gateway_server.h"
#include "tools/gateway-sim/live_table.h"

namespace gatewaysim {

struct ScreenSettings {
  std::string title{};
  bool terminal = false;  // standard output is a terminal
  bool prompt = false;    // the terminal also takes typed lines, which the screen echoes
};

class TableScreen {
 public:
  TableScreen(const GatewayServer& server, ScreenSettings settings);

  // Draws until the server has stopped, then a last time without the prompt.
  void Run();
  // A footer line; thread-safe, shown with the next redraw.
  void Note(std::string text);
  // The line being typed, echoed at once; thread-safe.
  void Edited(std::string input);

 private:
  void DrawLocked(bool last);

  const GatewayServer& server_;
  const ScreenSettings settings_;
  std::mutex mu_;  // guards what follows, and standard output while the screen runs
  TableModel model_;
  std::string input_;
  bool changed_ = true;
  std::string printed_content_;  // of the last table printed without a terminal
  bool finished_ = false;        // the last table is drawn: nothing may write below it
};

}  // namespace gatewaysim
