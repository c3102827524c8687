// What wukctl knows of the terminal its standard output goes to.
#pragma once

namespace wukctl {

bool StdoutIsTerminal();
// The terminal's size; 0 when standard output is no terminal or it is unknown.
int TerminalColumns();
int TerminalRows();

}  // namespace wukctl
