#include "list/list_command.h"
namespace vesk::list {
asio::awaitable<void> runList(const base::CommandEnv&) { co_return; }
}  // namespace vesk::list
