// The "rfb" message catalogue: the keyboard setting and the protocol and security texts.

#include "base/rfb/rfbMessages.h"

#include "base/loc/Localize.h"

namespace rfb {

namespace {

// Handed to loc::registerCatalogue() together with the records. It has static storage and starts
// at 0, so each registration from this file passes the same variable and not a fresh one.
int callCount = 0;

// Each record is a language code, a message key and the text. The records form five blocks, de,
// es, fr, en and pt, and each block holds the same 14 keys in the same alphabetical order, 70
// records in all. A new message therefore takes five records, and a renamed key must change in all
// five blocks. Long texts are split into adjacent literals that the language joins without a
// separator, so each piece but the last has to end with its own space. A comma between two pieces
// would turn the second into another field.
const loc::CatalogueRecord records[] = {
    {"de", "rfb_cconnection_reading_ver_failed",
     "Lesen der Version fehlgeschlagen: kein RFB-Server?"},
    {"de", "rfb_connection_no_keep_alive_response",
     "Zeitüberschreitung beim Warten auf die Antwort auf die \"Keep-alive\"-Nachricht"},
    {"de", "rfb_cprotov4down_ard_incompatible_version",
     "Der Server bietet die Bildschirmfreigabe seines Betriebssystems an. Erlauben Sie dort in "
     "den Freigabe-Einstellungen, dass entfernte Betrachter den Bildschirm mit einem Kennwort "
     "steuern dürfen, und versuchen Sie es erneut."},
    {"de", "rfb_cprotov4down_nomatchingsectypes",
     "Keine passenden Sicherheitstypen"},
    {"de", "rfb_cprotov5_no_ciphers",
     "Auf diesem Gerät sind keine Cipher-Suites konfiguriert.  Bitte prüfen Sie die "
     "Konfiguration und versuchen Sie es erneut."},
    {"de", "rfb_param_alter_shift_with_mods",
     "Ob der Zustand der Umschalttaste geändert wird, wenn Modifikatortasten wie Strg und Alt "
     "gedrückt sind"},
    {"de", "rfb_param_protocolversion",
     "Die höchste unterstützte Versionsnummer des RFB-Protokolls, oder leer für alle."},
    {"de", "rfb_security_128_AES",
     "128-Bit-AES-Verschlüsselung"},
    {"de", "rfb_security_256_AES",
     "256-Bit-AES-Verschlüsselung"},
    {"de", "rfb_security_no_encryption",
     "keine Verschlüsselung"},
    {"de", "rfb_sprotov4down_no_3_3_sec_type",
     "Kein konfigurierter Sicherheitstyp wird für das RFB-Protokoll 3.3 unterstützt"},
    {"de", "rfb_sprotov4down_no_sec_types",
     "Auf diesem Gerät sind keine Sicherheitstypen konfiguriert.  Bitte prüfen Sie die "
     "Konfiguration und versuchen Sie es erneut."},
    {"de", "rfb_sprotov4down_psk_peerversion",
     "Für diesen Verbindungstyp ist Protokollversion 5.0 oder höher erforderlich. Bitte prüfen "
     "Sie die Konfiguration des verbindenden Geräts und versuchen Sie es erneut."},
    {"de", "rfb_sprotov5_nomatchingciphersuites",
     "Keine passenden Cipher-Suites"},

    {"es", "rfb_cconnection_reading_ver_failed",
     "Error al leer la versión: ¿no es un servidor RFB?"},
    {"es", "rfb_connection_no_keep_alive_response",
     "Tiempo de espera agotado esperando la respuesta al mensaje \"keep alive\""},
    {"es", "rfb_cprotov4down_ard_incompatible_version",
     "El servidor ofrece la pantalla compartida de su sistema operativo. En su configuración "
     "para compartir, permita que los visores remotos controlen la pantalla con una contraseña "
     "e inténtelo de nuevo."},
    {"es", "rfb_cprotov4down_nomatchingsectypes",
     "No hay tipos de seguridad coincidentes"},
    {"es", "rfb_cprotov5_no_ciphers",
     "Este dispositivo no tiene conjuntos de cifrado configurados.  Compruebe la configuración e "
     "inténtelo de nuevo."},
    {"es", "rfb_param_alter_shift_with_mods",
     "Si se modifica el estado de la tecla Mayús cuando se pulsan modificadores como Ctrl y Alt"},
    {"es", "rfb_param_protocolversion",
     "El número de versión máximo del protocolo RFB admitido, o vacío para todos."},
    {"es", "rfb_security_128_AES",
     "cifrado AES de 128 bits"},
    {"es", "rfb_security_256_AES",
     "cifrado AES de 256 bits"},
    {"es", "rfb_security_no_encryption",
     "sin cifrado"},
    {"es", "rfb_sprotov4down_no_3_3_sec_type",
     "Ningún tipo de seguridad configurado es compatible con el protocolo RFB 3.3"},
    {"es", "rfb_sprotov4down_no_sec_types",
     "Este dispositivo no tiene tipos de seguridad configurados.  Compruebe la configuración e "
     "inténtelo de nuevo."},
    {"es", "rfb_sprotov4down_psk_peerversion",
     "Este tipo de conexión requiere la versión 5.0 del protocolo o superior. Compruebe la "
     "configuración del dispositivo que se conecta e inténtelo de nuevo."},
    {"es", "rfb_sprotov5_nomatchingciphersuites",
     "No hay conjuntos de cifrado coincidentes"},

    {"fr", "rfb_cconnection_reading_ver_failed",
     "Échec de la lecture de la version : pas un serveur RFB ?"},
    {"fr", "rfb_connection_no_keep_alive_response",
     "Délai dépassé en attendant la réponse au message \"keep alive\""},
    {"fr", "rfb_cprotov4down_ard_incompatible_version",
     "Le serveur propose le partage d'écran de son système d'exploitation. Dans ses réglages de "
     "partage, autorisez les visionneuses distantes à contrôler l'écran avec un mot de passe, "
     "puis réessayez."},
    {"fr", "rfb_cprotov4down_nomatchingsectypes",
     "Aucun type de sécurité correspondant"},
    {"fr", "rfb_cprotov5_no_ciphers",
     "Aucune suite de chiffrement n'est configurée sur cet appareil.  Vérifiez la configuration "
     "et réessayez."},
    {"fr", "rfb_param_alter_shift_with_mods",
     "Indique s'il faut modifier l'état de la touche Maj lorsque des modificateurs tels que Ctrl "
     "et Alt sont enfoncés"},
    {"fr", "rfb_param_protocolversion",
     "Le numéro de version maximal du protocole RFB pris en charge, ou vide pour toutes."},
    {"fr", "rfb_security_128_AES",
     "chiffrement AES 128 bits"},
    {"fr", "rfb_security_256_AES",
     "chiffrement AES 256 bits"},
    {"fr", "rfb_security_no_encryption",
     "aucun chiffrement"},
    {"fr", "rfb_sprotov4down_no_3_3_sec_type",
     "Aucun type de sécurité configuré n'est pris en charge pour le protocole RFB 3.3"},
    {"fr", "rfb_sprotov4down_no_sec_types",
     "Aucun type de sécurité n'est configuré sur cet appareil.  Vérifiez la configuration et "
     "réessayez."},
    {"fr", "rfb_sprotov4down_psk_peerversion",
     "Ce type de connexion requiert la version 5.0 du protocole ou une version supérieure. "
     "Vérifiez la configuration de l'appareil qui se connecte et réessayez."},
    {"fr", "rfb_sprotov5_nomatchingciphersuites",
     "Aucune suite de chiffrement correspondante"},

    {"en", "rfb_cconnection_reading_ver_failed",
     "Reading version failed: not an RFB server?"},
    {"en", "rfb_connection_no_keep_alive_response",
     "Timed out waiting for response to \"keep alive\" message"},
    {"en", "rfb_cprotov4down_ard_incompatible_version",
     "The server offers its operating system's own screen sharing. In its sharing settings, "
     "allow remote viewers to control the screen with a password, then try again."},
    {"en", "rfb_cprotov4down_nomatchingsectypes",
     "No matching security types"},
    {"en", "rfb_cprotov5_no_ciphers",
     "This device has no cipher suites configured.  Please check the configuration and try "
     "again."},
    {"en", "rfb_param_alter_shift_with_mods",
     "Whether to alter the Shift key state when modifiers such as Ctrl and Alt are pressed"},
    {"en", "rfb_param_protocolversion",
     "The maximum version number of the RFB protocol to support, or empty for all."},
    {"en", "rfb_security_128_AES",
     "128-bit AES encryption"},
    {"en", "rfb_security_256_AES",
     "256-bit AES encryption"},
    {"en", "rfb_security_no_encryption",
     "no encryption"},
    {"en", "rfb_sprotov4down_no_3_3_sec_type",
     "No configured security type is supported for RFB protocol 3.3"},
    {"en", "rfb_sprotov4down_no_sec_types",
     "This device has no security types configured.  Please check the configuration and try "
     "again."},
    {"en", "rfb_sprotov4down_psk_peerversion",
     "Protocol version 5.0 or higher is required for this connection type. Please check the "
     "connecting device's configuration and try again."},
    {"en", "rfb_sprotov5_nomatchingciphersuites",
     "No matching cipher suites"},

    {"pt", "rfb_cconnection_reading_ver_failed",
     "Falha ao ler a versão: não é um servidor RFB?"},
    {"pt", "rfb_connection_no_keep_alive_response",
     "Tempo esgotado aguardando a resposta à mensagem \"keep alive\""},
    {"pt", "rfb_cprotov4down_ard_incompatible_version",
     "O servidor oferece o compartilhamento de tela do próprio sistema operacional. Nas "
     "configurações de compartilhamento, permita que visualizadores remotos controlem a tela "
     "com uma senha e tente novamente."},
    {"pt", "rfb_cprotov4down_nomatchingsectypes",
     "Nenhum tipo de segurança correspondente"},
    {"pt", "rfb_cprotov5_no_ciphers",
     "Este dispositivo não tem conjuntos de cifras configurados.  Verifique a configuração e "
     "tente novamente."},
    {"pt", "rfb_param_alter_shift_with_mods",
     "Se o estado da tecla Shift deve ser alterado quando modificadores como Ctrl e Alt estão "
     "pressionados"},
    {"pt", "rfb_param_protocolversion",
     "O número máximo de versão do protocolo RFB a suportar, ou vazio para todas."},
    {"pt", "rfb_security_128_AES",
     "criptografia AES de 128 bits"},
    {"pt", "rfb_security_256_AES",
     "criptografia AES de 256 bits"},
    {"pt", "rfb_security_no_encryption",
     "sem criptografia"},
    {"pt", "rfb_sprotov4down_no_3_3_sec_type",
     "Nenhum tipo de segurança configurado é suportado para o protocolo RFB 3.3"},
    {"pt", "rfb_sprotov4down_no_sec_types",
     "Este dispositivo não tem tipos de segurança configurados.  Verifique a configuração e "
     "tente novamente."},
    {"pt", "rfb_sprotov4down_psk_peerversion",
     "A versão 5.0 ou superior do protocolo é necessária para este tipo de conexão. Verifique a "
     "configuração do dispositivo que está se conectando e tente novamente."},
    {"pt", "rfb_sprotov5_nomatchingciphersuites",
     "Nenhum conjunto de cifras correspondente"},
};

} // namespace

// Nothing here runs at start-up, so the texts reach the localization code only once this has been
// called. The count is taken from the array itself, so added records are included without further
// edits; this works only while records is a true array and not a pointer. The records have static
// storage and remain valid after the call returns.
void registerRfbMessages() {
  loc::registerCatalogue(callCount, records, sizeof(records) / sizeof(records[0]));
}

} // namespace rfb
