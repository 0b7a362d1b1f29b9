# Runs inside the office suite (started headless by the agent with this script's URL): opens one document
# with its open password and exports it as PDF. The suite's command line has no way to give a password,
# and a password on a command line or in the environment could be read by every local user; this script
# reads it from its standard input instead, a pipe from the agent.
#
# Input: one line of JSON, {"input": file URL, "output": file URL, "password": text}.
# Output: the PDF at "output"; on failure no PDF and one last line "error: <reason>" on standard output,
# where "error: password" means the suite could not open the document with the password given.
import json
import sys

import uno  # noqa: F401 (makes the com.sun.star modules importable)
from com.sun.star.beans import PropertyValue

# The request line is small: two paths of the agent's private folder and a password.
MAX_REQUEST = 64 * 1024

# The suite's PDF export of each kind of document, by the service the loaded document supports.
PDF_FILTERS = (
    ("com.sun.star.sheet.SpreadsheetDocument", "calc_pdf_Export"),
    ("com.sun.star.presentation.PresentationDocument", "impress_pdf_Export"),
    ("com.sun.star.drawing.DrawingDocument", "draw_pdf_Export"),
    ("com.sun.star.text.WebDocument", "writer_web_pdf_Export"),
    ("com.sun.star.text.TextDocument", "writer_pdf_Export"),
    ("com.sun.star.formula.FormulaProperties", "math_pdf_Export"),
)


def _property(name, value):
    prop = PropertyValue()
    prop.Name = name
    prop.Value = value
    return prop


def _convert(desktop, request):
    load = (
        _property("Hidden", True),
        _property("ReadOnly", True),
        _property("Password", request["password"]),
        # Links are not refreshed while loading, and no macro of the document runs.
        _property("UpdateDocMode", 0),
        _property("MacroExecutionMode", 0),
    )
    document = desktop.loadComponentFromURL(request["input"], "_blank", 0, load)
    if document is None:
        # What the suite answers when the password does not open the document.
        return "password"
    try:
        names = [name for service, name in PDF_FILTERS if document.supportsService(service)]
        if not names:
            return "this kind of document cannot be exported as PDF"
        document.storeToURL(request["output"], (_property("FilterName", names[0]),))
    finally:
        document.close(True)
    return None


def Convert(*_args):
    desktop = XSCRIPTCONTEXT.getDesktop()  # noqa: F821 (given by the suite's script provider)
    try:
        request = json.loads(sys.stdin.readline(MAX_REQUEST))
        reason = _convert(desktop, request)
    except Exception as error:  # every failure becomes the agent's error text
        reason = getattr(error, "Message", "") or type(error).__name__
    if reason:
        print("error: " + " ".join(str(reason).split())[:300], flush=True)
    desktop.terminate()


g_exportedScripts = (Convert,)
