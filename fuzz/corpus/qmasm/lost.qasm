.function main
    LOADNUM     r5, 0, 0
again:
    ADD         r5, r5, 1
    GLOBAL_GET  r0, "f"
    CALL_CATCH  r0, 1, 2
    TEST        r0, r0, 0
    JUMP        again
    MAKECLOSURE r1, g, r5
    JUMP        sub, gosub
    RETURN      r5, 2, 0
sub:
    CALL        r1, 1, 0
    RETURN      r0, 0, 0
    .function g
        .upvalue v
        UPVALUE_GET r0, 0
        RETURN      r0, 2, 0
    .end
.end
