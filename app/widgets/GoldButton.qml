// The prominent button.
GlassButton {
    kind: "cta"
}
