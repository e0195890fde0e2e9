// The folder where avirec keeps what it remembers between runs, and the
// screen-cast portal's restore tokens in it.
//
// A restore token lets a later recording share the same monitor or window
// without the portal's dialog: whoever holds it records the user's screen, so
// it is kept where only the user can read it. The folder is made mode 0700
// (its missing parents too) and a folder of the user's own with looser modes
// is tightened; each token is written into a new file of mode 0600 that then
// replaces the old one by rename, so that a reader never sees half a token
// and a symbolic link in the token's place is replaced, never followed.
#pragma once

#include <string>

namespace Avirec {

// $XDG_STATE_HOME/avirec when XDG_STATE_HOME is an absolute path, else
// $HOME/.local/state/avirec; empty when neither is known.
std::string StateFolder();

// True for text that can be a restore token: 1 to 256 characters, each a
// letter, a digit or one of "-_.:". Tokens are handed back to the portal as
// they were given, so anything else in the file is not one of ours.
bool PlausibleToken(const std::string& token);

class TokenStore {
 public:
  // Tokens in the folder given (StateFolder() for the user's own).
  explicit TokenStore(std::string folder) : m_folder(std::move(folder)) {}

  const std::string& folder() const { return m_folder; }

  // The token kept under name, or empty when there is none: no file, a file
  // that is not a regular file of the user's own (a symbolic link is not
  // followed), or one that holds no plausible token. A token file that others
  // may read is tightened to 0600.
  std::string Load(const std::string& name) const;

  // Keeps the token under name. Returns an empty string, or what went wrong
  // (the folder cannot be made or is not the user's, the disk is full); the
  // token kept before, if any, is then left as it was.
  std::string Save(const std::string& name, const std::string& token) const;

  // Forgets the token kept under name, if any.
  void Remove(const std::string& name) const;

 private:
  std::string m_folder;
};

}  // namespace Avirec
