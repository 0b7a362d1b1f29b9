// A certificate store: an ordered list of X.509 certificates, each optionally with its private key.
#pragma once

#include <vector>

#include "certs/OpenSslTypes.h"

namespace velm {

struct TCertificateEntry {
  X509Ptr certificate;
  EvpPkeyPtr privateKey;  // may be empty
};

class TCertificateStore {
 public:
  std::vector<TCertificateEntry>& Entries() { return entries_; }
  const std::vector<TCertificateEntry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }
  void Add(X509Ptr certificate, EvpPkeyPtr key = {});
  // The first entry; throws std::runtime_error when the store is empty.
  const TCertificateEntry& First() const;

 private:
  std::vector<TCertificateEntry> entries_;
};

}  // namespace velm
