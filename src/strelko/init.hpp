#pragma once
// Start-up of the logging library.

namespace strelko {

// Call once, early, on the main thread, before any other module logs or
// registers anything: records the main thread, installs the stack-trace
// provider of the defect path, registers the log topics and decides whether
// lines carry colours. Later calls do nothing.
void initLogging();

}  // namespace strelko
