// Bundled placeholder for the Figma plugin.
//
// The real plugin is provided by another product; Tessaro only copies this
// folder into the user's Documents so that installation can be tried end to
// end. It shows a notice and does nothing else.

figma.showUI(__html__, { width: 320, height: 160 });

figma.ui.onmessage = (message) => {
  if (message && message.type === 'close') figma.closePlugin();
};
