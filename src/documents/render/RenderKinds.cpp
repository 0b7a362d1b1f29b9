/*
 * Calls each kind's registration function in turn; the worker does this before it parses the
 * request's entry and creates the file object from it.
 */
#include "documents/render/RenderKinds.h"

#include "documents/render/FileGroup.h"
#include "documents/render/FileImage.h"
#include "documents/render/FileOffice.h"
#include "documents/render/FileWPDF.h"
#include "documents/render/FileWTIF.h"
#include "documents/render/FileWTXT.h"

namespace velm {

void RegisterRenderKinds() {
  RegisterPdfKind();
  RegisterImageKind();
  RegisterTifKind();
  RegisterTxtKind();
  RegisterOfficeKinds();
  RegisterGroupKind();
}

}  // namespace velm
