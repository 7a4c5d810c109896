; Demo program: fills a table with the squares of 1..10 through a nested function that captures the
; table, adds them up with a generic loop and prints the total from a Gosub subroutine.
;
;   squares = {}
;   add_square = function(n) squares[n] = n * n end
;   for i = 1, 10 do add_square(i) end
;   total = 0
;   for k, v in Pairs(squares) do total = total + v end
;   Gosub(report) ... report: DebugPrint("sum of squares 1..10:", total) Return
.function main
    .source "@demo.qasm"
    .local squares start done
    .local add_square have_fn done
    .local total have_total done
start:
    .line 1
    TABLE_NEW   r0, 0, 0
    .line 2
    MAKECLOSURE r1, add_square, r0          ; captures squares
have_fn:
    .line 3
    LOADNUM     r3, 1, 0                    ; index, limit, step
    LOADNUM     r4, 10, 0
    LOADNUM     r5, 1, 0
    SUB         r3, r3, r5                  ; the first step adds it back
    JUMP        fill_step
fill:
    COPY        r6, r1
    COPY        r7, r3
    CALL        r6, 2, 1                    ; add_square(i), no results
fill_step:
    FORSTEP     r3, fill
    .line 4
    LOADCONST   r2, 0
have_total:
    .line 5
    GLOBAL_GET  r3, "pairs"                 ; Pairs(squares) gives the iterator slot, state and
    COPY        r4, r0                      ; control: the command NextItem, the table and Nil
    CALL        r3, 2, 4
    ITERPREP    r3, sum_step
sum:
    ADD         r2, r2, r6                  ; total = total + v
sum_step:
    ITERSTEP    r3, 1                       ; k, v in r5, r6
    JUMP        sum
    .line 6
    JUMP        report, gosub
    RETURN      r0, 1, 0
done:
report:
    .line 7
    GLOBAL_GET  r3, "debugprint"
    LOADCONST   r4, "sum of squares 1..10:"
    COPY        r5, r2
    CALL        r3, 3, 1
    RETURN      r0, 0, 1                    ; back from the Gosub

    .function add_square                    ; add_square(n): squares[n] = n * n
        .linedefined 2
        .params 1
        .upvalue squares
        .local n 0 4
        .line 2
        MUL         r1, r0, r0
        UPVALUE_GET r2, 0
        INDEX_SET   r2, r0, r1
        RETURN      r0, 1, 0
    .end
.end
