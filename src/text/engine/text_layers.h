// Between render_text and its deliveries: the checks before layout, rendering at a scalable font's
// scale, drawing straight onto the output, text layers, and the layer engine's slots that text serves.
#pragma once
#include "text/engine/text_render.h"

// The checks before layout (palette output clears anti-aliasing and alpha bytes). 0, 1055, 1255, 1585.
int text_request_check(qmTextLayerStyle *request, int palette);

// Renders the block; a scalable font under a transform without shear is drawn at the transform's scale
// (*rendered_scaled 1) with the request's metrics scaled, and its scale is reset afterwards.
int text_render_scaled(qmVmState *L, qmTextLayerStyle *request, int raw, const qmTextTarget &target,
                       int record, int print, const qmDrawOptions *options, int flags, qmTextImage *out,
                       int *rendered_scaled);

// The image as the options show it: unchanged for an identity, or a plain scale that the font already
// drew; else a scaled or turned copy replaces it (origin 0, 0). 0 or the image operation's error.
int text_transform_image(qmTextImage *image, const qmDrawOptions *options, int rendered_scaled, int smooth);

// The size text drawn at once is clipped to: the selected object's while one is selected, else the
// display's picture (not its window, which may show the picture scaled).
void text_output_size(const displayarrayinfo *display, int *width, int *height);
// TextOut and Print without layers: drawn onto the output device at once.
int text_draw_direct(qmVmState *L, qmTextLayerStyle *request, int caller, int raw,
                     const qmDrawOptions *options, qmDrawTags *tags, int flags, const qmTextTarget &target);
// Plain one-colour text straight into a true-colour display without layers or a plain brush, line by
// line through the font; *drawn false (and nothing done) when the text needs the full path.
int text_draw_plain(qmVmState *L, qmTextLayerStyle *request, int caller, int raw,
                    const qmDrawOptions *options, qmDrawTags *tags, const qmTextTarget &target, bool *drawn);
// Before a text layer is made, shadow and border leave the style for the layer's draw tags and the
// colour's alpha byte becomes the layer's transparency. 0, or 1646 for a pen beyond the palette depth.
int text_effects_to_tags(qmTextStyle *style, qmDrawTags *tags, int palette, int depth);
// TextOut and Print with layers: a new layer of the caller's kind.
int text_render_layer(qmVmState *L, qmLayer *layer, qmTextLayerStyle *request, int caller, int raw,
                      int palette_mode, const qmDrawOptions *options, qmDrawTags *tags, int flags,
                      const qmTextTarget &target);

// Serves text layers (kinds 8, 9, 11) in the layer engine: rendering into a state, the tails of printed
// text, text objects' images, the border images of text layers and the purge of freed text objects.
void text_layers_install();

// The border image of a text layer's state (the composition's text_border slot): from the mask
// a square dilation by b, from the alpha channel the box sums of stamp_edge_image, in palette output
// the border pen with a palette whose entry of that pen is the colour. 0, 1055, 1564, 1648 or 1000.
int layer_make_border_image(qmVmState *L, qmLayer *layer, qmLayerState *state, uint32_t colour,
                            int border_size, int palette);
// The request a TextOut, Print or text-object layer was laid out with; null for other layers.
qmTextLayerStyle *text_layer_request(qmLayer *layer);
// Marks a request as a layer state that owns its text (or no longer).
void text_request_track(qmTextLayerStyle *request, bool owned);
