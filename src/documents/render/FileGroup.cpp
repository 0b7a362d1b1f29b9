/*
 * Prints several files as one document by translating group page numbers into a member and its own
 * page. The constructor makes a settings object and a file object for each accepted member, kept
 * at the same index in MemberInfos and Members. PrintPages resolves the whole page list first,
 * then gathers neighbouring entries on one member into a run, writes the run into that member's
 * settings if they take a range, and lets the member print into the open document.
 */
#include "documents/render/FileGroup.h"

#include <charconv>

#include "documents/render/ImageLibrary.h"
#include "printing/HarPrinters.h"

namespace velm {

TFileGroup::TFileGroup(TJobFileInfo& info, TPrinter& device) : TFileBase(info, device) {
  for (const TGroupMemberFile& member : static_cast<TJobFileGroupInfo&>(info).Members) {
    std::unique_ptr<TJobFileInfo> settings;
    switch (member.Type) {
      case 0:
        settings = std::make_unique<TJobFileImageInfo>();
        break;
      case 1:
        // Anything the image library cannot read is left out of the group.
        if (!IsReadablePicture(member.Fd, member.Name)) continue;
        settings = std::make_unique<TJobFileImageInfo>();
        break;
      case 5:
        settings = std::make_unique<TJobFilePDFInfo>();
        break;
      case 6: {
        // The zero values: the device's font and size, no margins, black.
        auto text = std::make_unique<TJobFileTXTInfo>();
        text->FontSize = 0;
        text->Color.clear();
        text->MarginLeft = text->MarginTop = text->MarginRight = text->MarginBottom = 0;
        settings = std::move(text);
        break;
      }
      case 8:
        settings = std::make_unique<TJobFileTIFInfo>();
        break;
      default:
        throw EPrinter("Invalid File Range. File " + member.Name + " not supported");
    }
    settings->FileName = member.Name;
    settings->DataFd = member.Fd;
    settings->Copies = 1;
    // The reference stays good after the move, and when the vector grows, because the settings
    // live on the heap.
    TJobFileInfo& ref = *settings;
    MemberInfos.push_back(std::move(settings));
    Members.push_back(ref.CreateFile(Device));
  }
}

TFileGroup::~TFileGroup() { Members.clear(); }

std::int32_t TFileGroup::GetPageCount() {
  // Zero stands for not counted yet, so a group whose sum is zero is counted again on the next
  // call.
  if (PageCountCache == 0)
    for (const auto& member : Members) PageCountCache += member->GetPageCount();
  return PageCountCache;
}

std::uint32_t TFileGroup::PrintPages(const std::vector<std::string>& pages) {
  // Where each group page is: the member and its own page number.
  struct TPlace {
    std::size_t member;
    std::int32_t page;
  };
  std::vector<TPlace> places;
  const std::int32_t total = GetPageCount();
  for (const std::string& entry : pages) {
    std::int32_t n = 0;
    const auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), n);
    if (ec != std::errc() || end != entry.data() + entry.size())
      throw EPrinter("'" + entry + "' is not a valid integer value");
    if (n < 1 || n > total) throw EPrinter(FileInfo.FileName + ": Invalid Page Range");
    // With members of 3 and 2 pages, group page 4 exceeds 3, becomes 1 and lands on the second
    // member; the check against total keeps the index within Members.
    std::size_t member = 0;
    while (n > Members[member]->GetPageCount()) n -= Members[member++]->GetPageCount();
    places.push_back({member, n});
  }

  // The whole list has been checked by now, so a bad page number fails before a document begins
  // here.
  const bool began = !Device.Printing();
  if (began) Device.BeginDoc();
  try {
    // With members of 3 and 2 pages, the entries 1, 2, 4, 3 give the runs "1,2", "1" and "3": the
    // order is kept, so a member can print more than once.
    for (std::size_t i = 0; i < places.size();) {
      // One run: the consecutive entries on the same member.
      std::size_t j = i;
      std::string run;
      for (; j < places.size() && places[j].member == places[i].member; ++j)
        run += (run.empty() ? "" : ",") + std::to_string(places[j].page);
      TJobFileInfo& settings = *MemberInfos[places[i].member];
      if (auto* duplexable = dynamic_cast<TJobFileInfoDuplexable*>(&settings)) duplexable->Range = run;
      Members[places[i].member]->PrintPass(1);
      i = j;
      if (i < places.size()) Device.NewPage();
    }
  } catch (...) {
    // A document the caller began is left for the caller to abort.
    if (began) {
      try {
        Device.Abort();
      } catch (const std::exception&) {
        // The member's error is the one worth reporting.
      }
    }
    throw;
  }
  return began ? static_cast<std::uint32_t>(Device.EndDoc()) : 0;
}

void RegisterGroupKind() {
  RegisterFileKind(TFileKind::Group, [](TJobFileInfo& info, TPrinter& device) {
    return std::make_unique<TFileGroup>(info, device);
  });
}

}  // namespace velm
