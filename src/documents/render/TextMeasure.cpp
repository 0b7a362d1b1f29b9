#include "documents/render/TextMeasure.h"

#include <pango/pangocairo.h>

#include <cmath>

namespace velm {

PangoLayout* NewTextLayout(cairo_t* cr, const TCanvasFont& font, double pixelsPerInch,
                           std::string_view text) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoContext* context = pango_layout_get_context(layout);
  // Laid out as on an unscaled device, whatever the context's transformation: the canvas draws in device
  // pixels on a page of points (a scale of 72/300 at 300 dpi), and pango sizes the box it draws for a
  // character no font has by that scale, about three lines tall instead of the text's size. The glyphs
  // come out the same (metrics are unhinted), and a drawn line now measures what the scratch context of
  // the measurer measures.
  pango_context_set_matrix(context, nullptr);
  pango_cairo_context_set_resolution(context, pixelsPerInch > 0 ? pixelsPerInch : 96);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  pango_context_set_round_glyph_positions(context, FALSE);
  pango_layout_context_changed(layout);

  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family(description, font.Name.empty() ? "Sans" : font.Name.c_str());
  pango_font_description_set_size(
      description, static_cast<gint>(std::lround((font.Size > 0 ? font.Size : 10) * PANGO_SCALE)));
  pango_font_description_set_weight(description, font.Bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(description, font.Italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);

  // Underline and strikethrough are attributes of the text, not of the font; they leave the logical
  // extents alone.
  if (font.Underline || font.StrikeOut) {
    PangoAttrList* attributes = pango_attr_list_new();
    if (font.Underline) pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (font.StrikeOut) pango_attr_list_insert(attributes, pango_attr_strikethrough_new(TRUE));
    pango_layout_set_attributes(layout, attributes);
    pango_attr_list_unref(attributes);
  }
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  return layout;
}

void TTextMeasure::LayoutDeleter::operator()(PangoLayout* layout) const { g_object_unref(layout); }

TTextMeasure::TTextMeasure(const TCanvasFont& font, double pixelsPerInch)
    : Surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1)),
      Context(cairo_create(Surface.get())),
      Layout(NewTextLayout(Context.get(), font, pixelsPerInch, {})) {}

TTextMeasure::~TTextMeasure() = default;

void TTextMeasure::Measure(std::string_view text, double& width, double& height) {
  pango_layout_set_text(Layout.get(), text.data(), static_cast<int>(text.size()));
  PangoRectangle logical{};
  pango_layout_get_extents(Layout.get(), nullptr, &logical);
  width = static_cast<double>(logical.width) / PANGO_SCALE;
  height = static_cast<double>(logical.height) / PANGO_SCALE;
}

double TTextMeasure::Width(std::string_view text) {
  double width = 0, height = 0;
  Measure(text, width, height);
  return width;
}

double TTextMeasure::Height(std::string_view text) {
  double width = 0, height = 0;
  Measure(text, width, height);
  return height;
}

std::string TTextMeasure::FamilyUsed() {
  PangoContext* context = pango_layout_get_context(Layout.get());
  PangoFont* font = pango_context_load_font(context, pango_layout_get_font_description(Layout.get()));
  if (!font) return {};
  PangoFontDescription* described = pango_font_describe(font);
  const char* family = pango_font_description_get_family(described);
  std::string result = family ? family : "";
  pango_font_description_free(described);
  g_object_unref(font);
  return result;
}

}  // namespace velm
