// The plain button (or the dangerous one).
GlassButton {
    property bool danger: false
    kind: danger ? "danger" : "sec"
}
