// The board's control interface: a Unix socket in the sandbox
// ("state/control.sock") taking one text command a line and answering each
// with one line, "ok" or "error: ...". Tests and a person act on the board
// through it (build/host/sim/drvcap-ctl is the client). A line longer than
// 4096 characters is answered "error: line too long ..." and dropped up to
// its line end; at most 16 clients are served at once, a further one is
// answered "error: too many connections ..." and closed. A client may close
// without reading its answers.
//
// Commands:
//   supply off | supply on   the board's supply (off: the power loop gets 201)
//   reset                    the reset message (202) to the power loop
//   signal                   a fatal signal to the recorder; the supply stays on
//   card out | card in       pulls the SD card out of its slot or puts it back
//   card readonly on|off     the card's write-protect switch
//   card format              as the user interface asks: recording stopped, then the recorder's format
//                            path (format, wait for the card to be ready, restart the system)
//   card sync                writes everything the board's page cache holds back to the card
//   card speed KIB_S         the card's sustained write speed (0: no limit)
//   card stall MS EVERY_S    a write-back stall of MS every EVERY_S seconds (0 0: none)
//   power cut                supply and power hold gone at once: the process ends, nothing written back
//   screenshot FILE          the panel as the user sees it, as PNG (FILE relative to the sandbox root unless absolute)
//   shock x|y|z STRENGTH     a shock of STRENGTH g on one axis, from the G-sensor's next sample
//   tilt X Y Z               the board's steady attitude in g (0 0 1 at power-on)
//   vibration AMPLITUDE      a steady shaking of AMPLITUDE g on every axis; 0 stops it
//   key 31|32|33             presses the key for 200 ms (snapshot, manual event, parking)
//   key 31|32|33 down|up     holds the key down, or lets it go
//   ping                     answers ok
#pragma once

#include <functional>
#include <string>

namespace sim::board {

// Removes a stale socket (a power cut leaves one behind), binds and serves.
int control_start(const std::string& root, std::string* error);
// The recorder's format path, which "card format" runs on a thread of its
// own once recording has stopped (the board's boot sets it).
void set_format_path(std::function<void()> path);
// The answer to one command line (without its line end); *act is what to do
// once the answer is sent.
std::string control_command(const std::string& line, std::function<void()>* act);

}  // namespace sim::board
