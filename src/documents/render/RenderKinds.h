// The kinds whose printing decodes the file, all registered at once in the render worker (and in tests
// that print them in process).
#pragma once

namespace velm {

// Registers the decoding kinds with the job file kinds: one line per kind in RenderKinds.cpp.
void RegisterRenderKinds();

}  // namespace velm
