// Starting outside programs. A program is always started directly with an
// argument list (never through a shell), so no byte of an argument is ever
// interpreted, and the caller waits for it to end.
#pragma once

#include <string>
#include <vector>

// Runs `program` with `args` as argv[1...] and waits for it to exit.
// - `vstup`: when not null, written to the child's standard input, which is
//   then closed; otherwise the child's standard input is /dev/null.
// - `vystup`: when not null, receives the child's whole standard output;
//   otherwise the child writes to the service's own standard output.
// Standard error is always the service's own. Whichever thread starts it,
// the child gets no signal blocked, every signal at its default and no
// descriptor of ours beyond these three. Returns false when the program could
// not be started; the exit status is not examined.
bool spust_program(const std::string& program, const std::vector<std::string>& args,
                   const std::string* vstup, std::string* vystup);
