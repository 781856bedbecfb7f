// The daemon's message catalogue.

#include "apps/unix/qivserver-x11-serviced/daemonMessages.h"

#include "base/loc/Localize.h"
#include "base/plat/platMessages.h"

namespace serviced {

namespace {

// Constant-initialised, so it is already zero when main.cpp's static initialiser calls
// registerDaemonMessages; at namespace scope, every call passes the same variable.
int callCount = 0;

// Each row holds a language, a key and the text. main.cpp names the same keys in tr(),
// plat::LocDesc and initProduct, so a key renamed here must change there too, and in all five
// languages.
const loc::CatalogueRecord records[] = {
    {"de", "qivserverx11d_app_name_r", "qiv Server (Dienstmodus-Daemon)"},
    {"de", "qivserverx11d_param_foreground", "Im Vordergrund ausführen (nicht als Daemon)"},
    {"de", "qivserverx11d_param_pidfile", "Datei, in der die Prozess-ID des Daemons gespeichert wird"},
    {"de", "qivserverx11d_usage_commands_list", "Befehle:"},
    {"es", "qivserverx11d_app_name_r", "qiv Server (demonio del modo de servicio)"},
    {"es", "qivserverx11d_param_foreground", "Ejecutar en primer plano (no como demonio)"},
    {"es", "qivserverx11d_param_pidfile", "Archivo en el que se guarda el ID de proceso del demonio"},
    {"es", "qivserverx11d_usage_commands_list", "Comandos:"},
    {"fr", "qivserverx11d_app_name_r", "qiv Server (démon du mode service)"},
    {"fr", "qivserverx11d_param_foreground", "Exécuter au premier plan (pas en tant que démon)"},
    {"fr", "qivserverx11d_param_pidfile", "Fichier dans lequel enregistrer l'ID de processus du démon"},
    {"fr", "qivserverx11d_usage_commands_list", "Commandes :"},
    {"en", "qivserverx11d_app_name_r", "qiv Server (service-mode daemon)"},
    {"en", "qivserverx11d_param_foreground", "Run in foreground (not as a daemon)"},
    {"en", "qivserverx11d_param_pidfile", "File in which to store the daemon's process ID"},
    {"en", "qivserverx11d_usage_commands_list", "Commands:"},
    {"pt", "qivserverx11d_app_name_r", "qiv Server (daemon do modo de serviço)"},
    {"pt", "qivserverx11d_param_foreground", "Executar em primeiro plano (não como daemon)"},
    {"pt", "qivserverx11d_param_pidfile", "Arquivo no qual armazenar o ID de processo do daemon"},
    {"pt", "qivserverx11d_usage_commands_list", "Comandos:"},
};

} // namespace

// Runs before main(): main.cpp calls it to initialise messagesRegistered, which stands above the
// parameters whose descriptions use these keys.
void registerDaemonMessages() {
  // The daemon's usage text also translates plat_ keys, such as plat_usage_label, which are not in
  // the table above.
  plat::registerPlatMessages();
  // The count follows the table: five languages with four keys each give 20 records, and an added
  // row needs no change here.
  loc::registerCatalogue(callCount, records, sizeof(records) / sizeof(records[0]));
}

} // namespace serviced
