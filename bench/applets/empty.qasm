; An applet that does nothing: what start-up and shutdown cost.
.function main
    .source "@empty.qws"
    .line 1
    RETURN      r0, 1, 0
.end
