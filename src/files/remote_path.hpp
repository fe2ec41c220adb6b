// Remote paths as the file browser builds them, the file name of a local path, and the guard that
// keeps renames and deletes away from the remote root.
#pragma once

#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace sk {

// dir + name when dir ends with "/", else dir + "/" + name ("" gives "/name"). Nothing is normalised.
std::string join_remote_path(std::string_view dir, std::string_view name);

// The same remote path however it was spelled: repeated "/" as one, "." components and a final "/"
// left out ("a//b/./c/" gives "a/b/c"; ".." is kept, since the server decides where it leads).
std::string normal_remote_path(std::string_view path);

// The last ordinary component of a local path (separators "\" and "/", after an optional drive,
// UNC or verbatim prefix); "nome de arquivo local inválido" when there is none.
Result<std::string> local_file_name(std::string_view local);

// The failure text of a folder's path from a server longer than limits::kServerFolderPathBytes:
// "o caminho de pasta do servidor passou de 16 KiB".
std::string server_folder_path_text();

// "operação recusada na raiz do sistema de arquivos" for a path that is empty, blank or only "/"
// once trimmed.
Status refuse_root_path(std::string_view path);

}  // namespace sk
