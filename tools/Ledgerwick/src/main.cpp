// Ledgerwick: the reservation maintenance program the tray starts. No visible window: one
// hidden window that answers the tray's check and quit messages, one copy per user.
#include "ledgerwick/mdb_manager.h"
#include "win/named.h"

int main() {
  win::NamedMutex mutex(vantra::ledgerwick::kMutexName);
  if (!mutex.owned()) return 0;
  vantra::ledgerwick::MdbManager form;
  form.ConnectDatabase();  // a failure is logged; the next check tries again
  if (!form.CreateFormWindow(true)) return 1;
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
  return 0;
}
