// The "product" message catalogue: the maker's notices shown in the product information and the
// help output.

#include "libs/product/productMessages.h"

#include "base/loc/Localize.h"

namespace {

// Passed to loc::registerCatalogue with the table on each call of registerProductMessages. It
// lives outside the function so that one variable serves the whole process: it starts at 0 and no
// line here resets it, whereas a local in its place would begin at 0 again on each call.
int callCount = 0;

// Each record is a language code, a key and the text, in order of language and then key. The same
// seven keys appear for de, en, es, fr and pt, so a new key takes five rows and a new language
// seven. The two keys ending in _fmt hold one %S each, which a translation has to keep; in
// product_info_marked_up_fmt it is the target of the second link. That text is two adjacent
// literals which C++ joins, so no comma may stand between them, and the space ending the first
// keeps sentence and link apart.
const loc::CatalogueRecord records[] = {
    {"de", "product_about_fmt",
     "Über %S"},
    {"de", "product_ack_intro",
     "Danksagungen an Dritte finden Sie unter:"},
    {"de", "product_copyright",
     "Copyright © Tarnwick Ltd. Alle Rechte vorbehalten."},
    {"de", "product_further_info",
     "Weitere Informationen finden Sie unter www.tarnwick.com."},
    {"de", "product_info_marked_up_fmt",
     "Weitere Informationen finden Sie unter <a href=\"https://www.tarnwick.com\">www.tarnwick.com</a>. "
     "<a href=\"%S\">Danksagungen an Dritte</a>"},
    {"de", "product_patents",
     "Geschützt durch Patente, siehe www.tarnwick.com/patents."},
    {"de", "product_trademarks",
     "Tarnwick® und qiv™ sind Marken von Tarnwick Ltd."},
    {"en", "product_about_fmt",
     "About %S"},
    {"en", "product_ack_intro",
     "Third-party acknowledgements are listed at:"},
    {"en", "product_copyright",
     "Copyright © Tarnwick Ltd. All rights reserved."},
    {"en", "product_further_info",
     "See www.tarnwick.com for more information."},
    {"en", "product_info_marked_up_fmt",
     "See <a href=\"https://www.tarnwick.com\">www.tarnwick.com</a> for more information. "
     "<a href=\"%S\">Third-party acknowledgements</a>"},
    {"en", "product_patents",
     "Protected by patents, see www.tarnwick.com/patents."},
    {"en", "product_trademarks",
     "Tarnwick® and qiv™ are trademarks of Tarnwick Ltd."},
    {"es", "product_about_fmt",
     "Acerca de %S"},
    {"es", "product_ack_intro",
     "Los reconocimientos a terceros se encuentran en:"},
    {"es", "product_copyright",
     "Copyright © Tarnwick Ltd. Todos los derechos reservados."},
    {"es", "product_further_info",
     "Consulte www.tarnwick.com para obtener más información."},
    {"es", "product_info_marked_up_fmt",
     "Consulte <a href=\"https://www.tarnwick.com\">www.tarnwick.com</a> para obtener más información. "
     "<a href=\"%S\">Reconocimientos a terceros</a>"},
    {"es", "product_patents",
     "Protegido por patentes, consulte www.tarnwick.com/patents."},
    {"es", "product_trademarks",
     "Tarnwick® y qiv™ son marcas comerciales de Tarnwick Ltd."},
    {"fr", "product_about_fmt",
     "À propos de %S"},
    {"fr", "product_ack_intro",
     "Les remerciements aux tiers figurent à l'adresse :"},
    {"fr", "product_copyright",
     "Copyright © Tarnwick Ltd. Tous droits réservés."},
    {"fr", "product_further_info",
     "Pour plus d'informations, consultez www.tarnwick.com."},
    {"fr", "product_info_marked_up_fmt",
     "Pour plus d'informations, consultez <a href=\"https://www.tarnwick.com\">www.tarnwick.com</a>. "
     "<a href=\"%S\">Remerciements aux tiers</a>"},
    {"fr", "product_patents",
     "Protégé par des brevets, voir www.tarnwick.com/patents."},
    {"fr", "product_trademarks",
     "Tarnwick® et qiv™ sont des marques de Tarnwick Ltd."},
    {"pt", "product_about_fmt",
     "Sobre %S"},
    {"pt", "product_ack_intro",
     "Os agradecimentos a terceiros estão em:"},
    {"pt", "product_copyright",
     "Copyright © Tarnwick Ltd. Todos os direitos reservados."},
    {"pt", "product_further_info",
     "Consulte www.tarnwick.com para mais informações."},
    {"pt", "product_info_marked_up_fmt",
     "Consulte <a href=\"https://www.tarnwick.com\">www.tarnwick.com</a> para mais informações. "
     "<a href=\"%S\">Agradecimentos a terceiros</a>"},
    {"pt", "product_patents",
     "Protegido por patentes, consulte www.tarnwick.com/patents."},
    {"pt", "product_trademarks",
     "Tarnwick® e qiv™ são marcas comerciais da Tarnwick Ltd."},
};

} // namespace

void registerProductMessages() {
  // The count comes from the array itself, 7 keys times 5 languages giving 35, so added rows are
  // included without another edit. The division holds only while records is an array; on a pointer
  // it would give a wrong number.
  loc::registerCatalogue(callCount, records, sizeof(records) / sizeof(records[0]));
}
