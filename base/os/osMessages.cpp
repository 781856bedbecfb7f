// The "os" message catalogue.

#include "base/os/osMessages.h"

#include "base/loc/Localize.h"

namespace os {

namespace {

// Passed to loc::registerCatalogue on each call of registerOsMessages, its only user here. It has
// static storage, so its value carries over from one call to the next and belongs to this
// catalogue alone.
int callCount = 0;

// Each record is language, key and text. The 40 records are five groups of the same eight keys, in
// the order de, es, fr, en, pt, so a new key needs one record per group. The title format numbers
// its arguments, %1$S and %2$S, so a translation may change their order but must keep both.
// Facility names such as daemon and local0 are values the parameter accepts and stay untranslated.
// Long texts are split into adjacent literals that the compiler joins: a piece that is continued
// ends in a space, and no comma may stand between pieces.
const loc::CatalogueRecord records[] = {
    {"de", "os_blankscreen_err_cannot_load", "Datei kann nicht geladen werden"},
    {"de", "os_blankscreen_err_invalid_image", "Ungültiges Bild"},
    {"de", "os_blankscreen_err_not_jpeg", "Muss .jpg oder .jpeg sein"},
    {"de", "os_launchprocess_title_fmt", "%1$S - %2$S-Passwort erforderlich"},
    {"de", "os_launchwithpipe_elevate_cancelled",
     "Rechteerhöhung abgebrochen oder nicht unterstützt."},
    {"de", "os_launchwithpipe_elevate_not_admin",
     "Das Konto ist für die Rechteerhöhung nicht zulässig."},
    {"de", "os_logdestsyslog_facilityparam",
     "Facility, die das Protokollziel „syslog“ verwendet, als Zahl oder Name. Unterstützte Namen: "
     "user, daemon, auth, authpriv (falls verfügbar), security (falls verfügbar), local0..local7"},
    {"de", "os_websocket_connection_type", "Direkter WebSocket"},

    {"es", "os_blankscreen_err_cannot_load", "No se puede cargar el archivo"},
    {"es", "os_blankscreen_err_invalid_image", "Imagen no válida"},
    {"es", "os_blankscreen_err_not_jpeg", "Debe ser .jpg o .jpeg"},
    {"es", "os_launchprocess_title_fmt", "%1$S - se requiere la contraseña de %2$S"},
    {"es", "os_launchwithpipe_elevate_cancelled", "Elevación cancelada o no admitida."},
    {"es", "os_launchwithpipe_elevate_not_admin", "Cuenta no válida para la elevación."},
    {"es", "os_logdestsyslog_facilityparam",
     "Facility que usa el destino de registro 'syslog', como número entero o nombre. Nombres "
     "admitidos: user, daemon, auth, authpriv (si está disponible), security (si está "
     "disponible), local0..local7"},
    {"es", "os_websocket_connection_type", "WebSocket directo"},

    {"fr", "os_blankscreen_err_cannot_load", "Impossible de charger le fichier"},
    {"fr", "os_blankscreen_err_invalid_image", "Image non valide"},
    {"fr", "os_blankscreen_err_not_jpeg", "Doit être .jpg ou .jpeg"},
    {"fr", "os_launchprocess_title_fmt", "%1$S - mot de passe %2$S requis"},
    {"fr", "os_launchwithpipe_elevate_cancelled", "Élévation annulée ou non prise en charge."},
    {"fr", "os_launchwithpipe_elevate_not_admin", "Compte non valide pour l'élévation."},
    {"fr", "os_logdestsyslog_facilityparam",
     "Facility utilisée par la destination de journal « syslog », sous forme d'entier ou de nom. "
     "Noms pris en charge : user, daemon, auth, authpriv (si disponible), security (si "
     "disponible), local0..local7"},
    {"fr", "os_websocket_connection_type", "WebSocket direct"},

    {"en", "os_blankscreen_err_cannot_load", "Cannot load file"},
    {"en", "os_blankscreen_err_invalid_image", "Invalid image"},
    {"en", "os_blankscreen_err_not_jpeg", "Must be .jpg or .jpeg"},
    {"en", "os_launchprocess_title_fmt", "%1$S - %2$S password required"},
    {"en", "os_launchwithpipe_elevate_cancelled", "Elevation cancelled or not supported."},
    {"en", "os_launchwithpipe_elevate_not_admin", "Account not valid for elevation."},
    {"en", "os_logdestsyslog_facilityparam",
     "Facility for the 'syslog' log destination to use, as an integer or name. Supported names: "
     "user, daemon, auth, authpriv (if available), security (if available), local0..local7"},
    {"en", "os_websocket_connection_type", "Direct WebSocket"},

    {"pt", "os_blankscreen_err_cannot_load", "Não é possível carregar o arquivo"},
    {"pt", "os_blankscreen_err_invalid_image", "Imagem inválida"},
    {"pt", "os_blankscreen_err_not_jpeg", "Deve ser .jpg ou .jpeg"},
    {"pt", "os_launchprocess_title_fmt", "%1$S - senha de %2$S necessária"},
    {"pt", "os_launchwithpipe_elevate_cancelled", "Elevação cancelada ou não suportada."},
    {"pt", "os_launchwithpipe_elevate_not_admin", "Conta não válida para elevação."},
    {"pt", "os_logdestsyslog_facilityparam",
     "Facility a ser usada pelo destino de log 'syslog', como número inteiro ou nome. Nomes "
     "suportados: user, daemon, auth, authpriv (se disponível), security (se disponível), "
     "local0..local7"},
    {"pt", "os_websocket_connection_type", "WebSocket direto"},
};

} // namespace

// The records are not copied here; only their address and count are handed over. They sit in
// static storage, so the pointer stays valid for the whole run however the catalogue keeps it.
void registerOsMessages() {
  // The count is the array's size divided by the size of one record, 40 at present, so added
  // records are counted without further change. This holds only while records is an array visible
  // here; on a pointer the same division would give a wrong count.
  loc::registerCatalogue(callCount, records, sizeof(records) / sizeof(records[0]));
}

} // namespace os
